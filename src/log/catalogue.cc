/*
 * Turns finished log messages back into a format text plus its values and writes the English
 * counterpart with those values. Each table entry is parsed into literals and verbs on first use,
 * and the parsed list is kept sorted with the longest literal text first. TranslateToEnglish walks
 * that list in rounds: Find locates an entry's first literal, MatchAt checks the remaining pieces
 * and collects the values, and Render fills them into the English pieces. The values are views
 * into the message being translated, so they have to be rendered before that message is changed.
 */
#include "log/catalogue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

namespace rtcmscope::log {

namespace {

// Each text the system writes that is not English, as it stands in the code, with its English
// counterpart: the same verbs in the same order.
constexpr CatalogueEntry kCatalogue[] = {
    {" [%d][%s]连接出现异常：%v", " [%d][%s]connection error: %v"},
    {" {}分钟", " {} min"},
    {" {}天", " {} d"},
    {" {}小时", " {} h"},
    {" {}秒", " {} s"},
    {" 接受数据时出现了异常: ", " error while receiving data: "},
    {"%s 处理发送数据时出现了异常:%s", "%s error while sending data:%s"},
    {"%s 处理发送数据时出现了异常:%v", "%s error while sending data:%v"},
    {"%s 处理发送数据时出现了异常:发送队列堆积[%d]", "%s error while sending data:send queue backlog [%d]"},
    {"%s 未进行任何数据交互,请求断开连接", "%s no data exchanged, closing the connection"},
    {"%s侦听地址:%s", "%s listening on:%s"},
    {"%s侦听地址:%s 出现异常:%v", "%s listening on:%s failed:%v"},
    {"%s等待连接", "%s waiting for connections"},
    {"%s，即将关闭，不处理新的接入", "%s, closing: new connections are not accepted"},
    {") key异常:", ") key error:"},
    {"BUF小于169 + %d bits", "buffer shorter than 169 + %d bits"},
    {"BUF小于169 bits", "buffer shorter than 169 bits"},
    {"CellMask下标[%d]超过64, 卫星数(satN:%d), 信号数(SigN:%d)\r\n",
     "CellMask index [%d] beyond 64, satellites (satN:%d), signals (SigN:%d)\r\n"},
    {"Decode1042:解码rtcm 出现了异常:%v\r\n%s", "Decode1042:decoding RTCM failed:%v\r\n%s"},
    {"Decode28:解码rtcm 出现了异常:%v\r\n%s", "Decode28:decoding RTCM failed:%v\r\n%s"},
    {"Decode29:解码rtcm,eph出现了异常:%v\r\n%s", "Decode29:decoding the RTCM ephemeris failed:%v\r\n%s"},
    {"Decode29Old:解码rtcm,eph出现了异常:%v\r\n%s", "Decode29Old:decoding the RTCM ephemeris failed:%v\r\n%s"},
    {"Decode30:解码rtcm,eph出现了异常:%v\r\n%s", "Decode30:decoding the RTCM ephemeris failed:%v\r\n%s"},
    {"DefaultWorkers创建失败!!!", "DefaultWorkers could not be created!!!"},
    {"I_CommListener已经存在请勿重复侦听", "I_CommListener already added: do not add it twice"},
    {"[%d]%s, sign:%d 对应的 波长为0, 请进行核实, TOW:%d\r\n",
     "[%d]%s, sign:%d has a wavelength of 0, please check, TOW:%d\r\n"},
    {"[%d][%s]主动关闭连接", "[%d][%s]closed the connection"},
    {"[%d][%s]处理发送数据时出现了异常:%s", "[%d][%s]error while sending data:%s"},
    {"[%d][%s]处理接受时出现了异常:%s", "[%d][%s]error while receiving:%s"},
    {"[%d][%s]循环发送任务工作退出！", "[%d][%s]send loop ended!"},
    {"[%d][%s]循环接收任务工作退出！", "[%d][%s]receive loop ended!"},
    {"[%d]连接尚未开启", "[%d]connection not open yet"},
    {"[%s]CRC校验失败", "[%s]CRC check failed"},
    {"[%s]CRC校验失败,%.4X!=%.4X, rtcmBuf:%s", "[%s]CRC check failed,%.4X!=%.4X, rtcmBuf:%s"},
    {"[%s]RTCM解码异常", "[%s]RTCM decoding error"},
    {"[%s]不能进行数据发送", "[%s]cannot send data"},
    {"[%s]使用通道[%s]数据", "[%s]using the data of channel [%s]"},
    {"[%s]入队列出现异常:%s", "[%s]queueing failed:%s"},
    {"[%s]工作时段, 允许连接!", "[%s]within the working period, connecting allowed!"},
    {"[%s]工作时间: %s-%s", "[%s]working period: %s-%s"},
    {"[%s]改变NMEA:%.6f %.6f, %s M, NMEA:%s", "[%s]NMEA changed:%.6f %.6f, %s M, NMEA:%s"},
    {"[%s]数据长度(%d)超长, 最大允许长度:%d, rtcmBuf:%s",
     "[%s]data length (%d) too long, longest allowed:%d, rtcmBuf:%s"},
    {"[%s]断开连接, 超出工作时段!", "[%s]disconnected, outside the working period!"},
    {"[%s]断开连接:%s", "[%s]disconnected:%s"},
    {"[%s]没有任何通道连接", "[%s]no channel connected"},
    {"[%s]经纬度转换GGA:%s", "[%s]longitude and latitude as GGA:%s"},
    {"[%s]超时无数据交互断开连接", "[%s]no data exchanged in time: disconnected"},
    {"[%s]超时无数据返回断开连接", "[%s]no data returned in time: disconnected"},
    {"[%s]连接成功.\n%s", "[%s]connected.\n%s"},
    {"[%s]连接断开!", "[%s]disconnected!"},
    {"[BUG][{}][{}]清理完后,队列中居然还有任务:{}\n", "[BUG][{}][{}]tasks left in the queue after the clean-up:{}\n"},
    {"[QueueTask.Start()]回调事件没有赋值！\n", "[QueueTask.Start()]no callback set!\n"},
    {"[now:%v]设定多工作时间段:%s", "[now:%v]working periods set:%s"},
    {"[{}]投递异步任务到组[{}]出现异常:{}, 任务未被执行!\n",
     "[{}]posting a task to group [{}] failed:{}, the task was not run!\n"},
    {"[停止工作]不能压入任务", "[stopped]cannot queue the task"},
    {"[工作停止]请勿执行耗时操作", "[stopped]do not run long operations"},
    {"[时间异常]RtcmRawMsm4-时间相差%.2f秒, msgid:%d, buf:%s",
     "[time anomaly]RtcmRawMsm4-time off by %.2f s, msgid:%d, buf:%s"},
    {"[时间异常]时间相差%.2f秒, msgid:%d, buf:%s", "[time anomaly]time off by %.2f s, msgid:%d, buf:%s"},
    {"[时间轮]插入任务时间({})比当前时({})间更早, 自动往后到下一个时间点触发({})\n",
     "[time wheel]task time ({}) is before the current time ({}), moved to the next tick ({})\n"},
    {"[解码异常]字符超过31:%s", "[decoding error]text longer than 31:%s"},
    {"\n信息:", "\ninfo:"},
    {"\n数据:", "\ndata:"},
    {"channel配置[%s]非法:%s", "channel settings [%s] invalid:%s"},
    {"gen-path Http(%s), 解析Body异常:%s", "gen-path Http(%s), cannot parse the body:%s"},
    {"gen-path Http读取(%s)读取异常:%s", "gen-path Http(%s) read failed:%s"},
    {"gen-path 未知的路径:%s, 解析路径失败, 无法解析点",
     "gen-path unknown track:%s, cannot parse the track, no points"},
    {"gen-path 未知的路径:%s, 读取失败", "gen-path unknown track:%s, read failed"},
    {"gen-path 路径解析成功, 全程需要:%s", "gen-path track parsed, the whole track takes:%s"},
    {"gen-path 速度(gen-speed:%v)必须大于0, 不使用路径:%s",
     "gen-path speed (gen-speed:%v) must be above 0, track not used:%s"},
    {"gen-path文件(%s)读取异常: %s", "gen-path file (%s) read failed: %s"},
    {"kv Pairs 长度必须是双数", "kv pairs must come in twos"},
    {"multichannel:配置非法, 缺少channel(list):{}", "multichannel:invalid settings, no channel (list):{}"},
    {"onCalcuTEvent is nil, 无法计算时间刻度", "onCalcuTEvent is nil, cannot compute the time tick"},
    {"主动关闭连接", "closed the connection"},
    {"任务已经请求停止！", "the task was asked to stop!"},
    {"任务终止,请求断线", "task ended, disconnect requested"},
    {"信息:", "info:"},
    {"创建(%s)I_COMM失败", "creating (%s) I_COMM failed"},
    {"创建(%s)I_COMM失败: %s", "creating (%s) I_COMM failed: %s"},
    {"创建({})I_COMM失败", "creating ({}) I_COMM failed"},
    {"创建TcpClient失败: 命令参数(%s)非法", "creating TcpClient failed: command argument (%s) invalid"},
    {"创建TcpClient失败: 命令参数(%s)非法: %s", "creating TcpClient failed: command argument (%s) invalid: %s"},
    {"创建TcpClient失败: 命令参数为空", "creating TcpClient failed: empty command argument"},
    {"加密Buf失败:[%d]%s", "encrypting the buffer failed:[%d]%s"},
    {"命令参数非法", "invalid command argument"},
    {"存储异常到文件: ", "fault stored in file: "},
    {"存储异常文件失败:", "storing the fault file failed:"},
    {"已经开启！", "already started!"},
    {"异常堆栈信息:", "stack trace:"},
    {"捕捉到的异常:", "caught fault:"},
    {"接收数据出现异常:", "receiving data failed:"},
    {"接收数据超时...", "receive timed out..."},
    {"数据:", "data:"},
    {"断开连接, 超出工作时段!", "disconnected, outside the working period!"},
    {"未知的系统[{}]", "unknown system [{}]"},
    {"未配置dumpfile", "no dumpfile set"},
    {"没有设定matchstart或者mathEnd", "matchstart or mathEnd not set"},
    {"添加Channel[%d][%s]", "added channel [%d][%s]"},
    {"缺少INNERCOMM(", "missing INNERCOMM("},
    {"缺少配置参数", "missing settings"},
    {"缺少配置参数(", "missing settings ("},
    {"缺少配置参数(***", "missing settings (***"},
    {"至少要传入一个参数", "at least one argument is needed"},
    {"解密Buf失败:[%d]%s", "decrypting the buffer failed:[%d]%s"},
    {"解码MSM4数据出现异常:", "decoding MSM4 data failed:"},
    {"解码rtcm,eph出现了异常:%v\r\n%s", "decoding the RTCM ephemeris failed:%v\r\n%s"},
    {"解码rtcm,msm出现了异常:", "decoding the RTCM MSM failed:"},
    {"解码异常", "decoding error"},
    {"解码时间异常:未知的系统%d", "decoding the time failed:unknown system %d"},
    {"输出文件(当前)(采用UTC时间):%s", "output file (current) (UTC):%s"},
    {"输出文件(当前)(采用本地时间):%s", "output file (current) (local time):%s"},
    {"连接(%d:%s)断开, 当前在线:%d", "connection (%d:%s) closed, online now:%d"},
    {"连接(%d:%s)断开, 当前在线:%d, Onlines不包含Handle",
     "connection (%d:%s) closed, online now:%d, Onlines does not hold the handle"},
    {"连接(%d:%s)进入, handle重复!, 当前在线数:%d", "connection (%d:%s) came in, handle repeated!, online now:%d"},
    {"连接(%d:%s)进入, 当前在线:%d", "connection (%d:%s) came in, online now:%d"},
    {"连接(%s)已经断开，不投递到发送队列！", "connection (%s) already closed, not queued for sending!"},
    {"连接已经打开！请勿重复启动", "connection already open! do not start it twice"},
    {"连接已经被关闭", "connection already closed"},
    {"连接请求关闭", "connection asked to close"},
    {"连接请求关闭, sn:%d", "connection asked to close, sn:%d"},
    {"配置是非法的JSON", "the settings are not valid JSON"},
    {"配置是非法的JSON:%s", "the settings are not valid JSON:%s"},
    {"错误的BD卫星号:", "invalid BeiDou satellite number:"},
    {"错误的GAL卫星号:", "invalid Galileo satellite number:"},
    {"错误的GLONASS卫星号:", "invalid GLONASS satellite number:"},
    {"错误的GPS卫星号:", "invalid GPS satellite number:"},
    {"错误的SBS卫星号:", "invalid SBAS satellite number:"},
    {"错误的卫星号, sys:%d, prn:%d", "invalid satellite number, sys:%d, prn:%d"},
    {"队列[{}]被标记为不可用,请重新进行压入！", "queue [{}] marked unusable, queue the task again!"},
    {"队列[{}]超过堆积数量[{}]！", "queue [{}] above its backlog limit [{}]!"},
    {"队列超过堆积数量[{}]！", "queue above its backlog limit [{}]!"},
    {"非法的PrivateKey参数:", "invalid PrivateKey argument:"},
    {"非法的PublicKey参数:", "invalid PublicKey argument:"},
    {"非法的[multichannel]配置:{}", "invalid [multichannel] settings:{}"},
    {"非法的命令符", "invalid command"},
    {"非法的命令行参数(%s)", "invalid command line (%s)"},
    {"非法的命令行参数(%s): %s", "invalid command line (%s): %s"},
    {"非法的命令行参数(%s): a '/' in a user name or password must be written as %%2F",
     "invalid command line (%s): a '/' in a user name or password must be written as %%2F"},
};

// A piece of a format text: literal text, or a verb standing for a value.
struct Piece {
  // The kind decides which characters a value may hold when a message is matched (see Allowed). It
  // is not a type check, because by then the value is already text.
  enum class Kind { kLiteral, kNumber, kHex, kFloat, kAny };
  Kind kind = Kind::kLiteral;
  std::string literal;  // the text of a literal; for a verb, its own text
};

// Splits a format text into literals and verbs: printf verbs (%% is a literal %) and {} fields.
std::vector<Piece> Parse(std::string_view f) {
  // "[%d]%s" becomes the literal "[", a number, the literal "]" and a kAny verb. Neighbouring
  // literal characters are merged, so two literal pieces never follow each other.
  std::vector<Piece> out;
  auto literal = [&out](char c) {
    if (out.empty() || out.back().kind != Piece::Kind::kLiteral) out.push_back({});
    out.back().literal.push_back(c);
  };
  for (std::size_t i = 0; i < f.size(); ++i) {
    // This has to be tested before the verb branch, which would otherwise read "%%" as a verb of
    // kind kAny. "%%2F" in a format text thus matches "%2F" in a message.
    if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '%') {
      literal('%');
      ++i;
    } else if (f[i] == '%') {
      // Skips flags, width, precision and length modifiers to reach the conversion letter: for
      // "%.4X", j stops at the 'X' and the piece becomes kHex with the literal "%.4X".
      std::size_t j = i + 1;
      while (j < f.size() && std::string_view("-+ #0123456789.lhz").find(f[j]) != std::string_view::npos) ++j;
      // A '%' whose conversion letter never comes counts as %s. The substr below then clamps at
      // the end of the text, and i = j ends the loop.
      const char conv = j < f.size() ? f[j] : 's';
      Piece p;
      switch (conv) {
        case 'd':
        case 'i':
        case 'u': p.kind = Piece::Kind::kNumber; break;
        case 'x':
        case 'X': p.kind = Piece::Kind::kHex; break;
        case 'f':
        case 'g':
        case 'e': p.kind = Piece::Kind::kFloat; break;
        // %s and %v end up here, as does any letter not listed above.
        default: p.kind = Piece::Kind::kAny; break;
      }
      p.literal = std::string(f.substr(i, j + 1 - i));
      out.push_back(std::move(p));
      i = j;
    } else if (f[i] == '{') {
      const std::size_t j = f.find('}', i);
      // A '{' without a closing '}' is ordinary text, so only this one character is consumed.
      if (j == std::string_view::npos) {
        literal(f[i]);
        continue;
      }
      out.push_back({Piece::Kind::kAny, std::string(f.substr(i, j + 1 - i))});
      i = j;
    } else {
      literal(f[i]);
    }
  }
  return out;
}

// Length of the UTF-8 character at i (1 for a stray byte).
std::size_t CharLen(std::string_view s, std::size_t i) {
  // Needs i < s.size(). The lead byte alone gives the length; a continuation byte (0x80 to 0xBF)
  // counts as 1.
  const auto b = static_cast<std::uint8_t>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A character cut off at the end of the text is shortened to the bytes that are there, so a
  // caller that adds the result to i never passes s.size().
  return std::min(n, s.size() - i);
}

// Chinese characters and full-width punctuation: what marks a text not yet translated. A value
// never holds one, so that texts within texts are translated from the inside out.
bool IsCjkAt(std::string_view s, std::size_t i) {
  // Looks at the lead byte, plus the second byte for full-width forms: the comma U+FF0C is EF BC
  // 8C, so 0xEF followed by 0xBC marks it.
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 >= 0xE3 && b0 <= 0xE9) return true;  // U+3000..U+9FFF
  return b0 == 0xEF && i + 1 < s.size() &&
         (static_cast<std::uint8_t>(s[i + 1]) == 0xBC || static_cast<std::uint8_t>(s[i + 1]) == 0xBD);  // U+FF00..
}

// Whether the character starting at i may belong to a value of this kind; i must be inside s. The
// test is per character and does not check the value as a whole: "1-2" passes as a number. The
// letters accepted for kFloat let "1e-05", "nan" and "inf" through.
bool Allowed(Piece::Kind kind, std::string_view s, std::size_t i) {
  const char c = s[i];
  switch (kind) {
    case Piece::Kind::kNumber: return (c >= '0' && c <= '9') || c == '-' || c == '+';
    case Piece::Kind::kHex: return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    case Piece::Kind::kFloat:
      return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'n' || c == 'a' ||
             c == 'i' || c == 'f';
    default: return !IsCjkAt(s, i);
  }
}

// One catalogue text ready for matching. Both piece lists come from texts with the same verbs in
// the same order, which is what lets Render assign values by position.
struct Compiled {
  // Points into kCatalogue, which has static storage, so it stays valid for as long as the
  // compiled list does.
  const CatalogueEntry* entry;
  std::vector<Piece> from;
  std::vector<Piece> to;
  std::string anchor;  // the longest literal: a message without it cannot match
  // Bytes of all literals in `from` together, the sort key of the compiled list. A Chinese
  // character counts as three.
  std::size_t literal_size = 0;
};

// Matches pieces [k, end) at `pos`; on success the end of the match, the values in `values`.
std::optional<std::size_t> MatchAt(const std::vector<Piece>& p, std::size_t k, std::string_view s, std::size_t pos,
                                   std::vector<std::string_view>& values) {
  // All pieces are used up, so the match ends here. The recursion goes one level deeper per piece,
  // and a failed call leaves `values` as it found it, which the backtracking below depends on.
  if (k == p.size()) return pos;
  const Piece& piece = p[k];
  if (piece.kind == Piece::Kind::kLiteral) {
    // compare() clamps at the end of s, so a literal longer than the rest simply differs. It would
    // throw for pos beyond s.size(), but each step keeps pos within the text.
    if (s.compare(pos, piece.literal.size(), piece.literal) != 0) return std::nullopt;
    return MatchAt(p, k + 1, s, pos + piece.literal.size(), values);
  }
  // A verb: as many characters as its kind allows when it ends the text, else as few as make the
  // rest match.
  std::size_t end = pos;
  // A closing verb cannot fail; its value may be empty. A kAny value stops before the first
  // Chinese character, and the text from there on stays in the message, where other entries can
  // still match it.
  if (k + 1 == p.size()) {
    while (end < s.size() && Allowed(piece.kind, s, end)) end += CharLen(s, end);
    values.push_back(s.substr(pos, end - pos));
    return end;
  }
  while (true) {
    // Tries the empty value first and grows it by one character per turn: for "%s]" against "ab]"
    // it tries "", "a" and "ab", and only after the last does the "]" fit.
    values.push_back(s.substr(pos, end - pos));
    if (auto done = MatchAt(p, k + 1, s, end, values)) return done;
    // Drops the value of the failed attempt, so that values stay in step with the verbs.
    values.pop_back();
    // The value cannot grow past a character its kind forbids. For kAny that is an untranslated
    // character, so the outer text fails for now and can match once the inner one is in English.
    if (end >= s.size() || !Allowed(piece.kind, s, end)) return std::nullopt;
    end += CharLen(s, end);
  }
}

// Byte offsets and views into the searched text. They hold only until that text is modified.
struct Match {
  std::size_t begin;
  std::size_t end;
  std::vector<std::string_view> values;
};

// The first match of `c` at or after `from`. A text that starts with a verb takes for it every
// allowed character before the literal that follows.
std::optional<Match> Find(const Compiled& c, std::string_view s, std::size_t from) {
  const std::vector<Piece>& p = c.from;
  if (p.empty()) return std::nullopt;
  const bool leading_verb = p[0].kind != Piece::Kind::kLiteral;
  // A text made of a single verb has no literal to search for.
  if (leading_verb && p.size() < 2) return std::nullopt;
  // After a leading verb the next piece is taken to be a literal. A catalogue text must therefore
  // not begin with two verbs in a row, or the search would look for the second verb's own
  // spelling.
  const std::string& first = leading_verb ? p[1].literal : p[0].literal;
  for (std::size_t at = s.find(first, from); at != std::string_view::npos; at = s.find(first, at + 1)) {
    // A fresh Match per occurrence, so values from a failed attempt do not leak into the next one.
    Match m;
    std::size_t begin = at;
    if (leading_verb) {
      // Walks left from the literal one whole character at a time, passing over UTF-8 continuation
      // bytes (10xxxxxx). It stops at `from`, so it does not reach back into text that was just
      // translated. For "%s等待连接" the value may take in unrelated text before the name, which does
      // no harm, as the English begins with the same verb and puts it back in place.
      while (begin > from) {
        std::size_t prev = begin - 1;
        while (prev > from && (static_cast<std::uint8_t>(s[prev]) & 0xC0) == 0x80) --prev;
        if (!Allowed(p[0].kind, s, prev)) break;
        begin = prev;
      }
      m.values.push_back(s.substr(begin, at - begin));
    }
    // With a leading verb its value is already stored, so matching starts at piece 1.
    if (auto end = MatchAt(p, leading_verb ? 1 : 0, s, at, m.values)) {
      m.begin = begin;
      m.end = *end;
      return m;
    }
  }
  return std::nullopt;
}

// Values are copied as they appear in the message; the flags and precision of the English verbs
// are not applied again. A verb without a value expands to nothing.
std::string Render(const Compiled& c, const std::vector<std::string_view>& values) {
  std::string out;
  std::size_t v = 0;
  for (const Piece& piece : c.to) {
    if (piece.kind == Piece::Kind::kLiteral) {
      out += piece.literal;
    } else {
      out += v < values.size() ? std::string(values[v]) : std::string();
      ++v;
    }
  }
  return out;
}

const std::vector<Compiled>& CompiledCatalogue() {
  // Built once, by the first caller, and constant afterwards. C++ makes the initialisation of a
  // local static thread-safe, so concurrent callers can share it without a lock.
  static const std::vector<Compiled> compiled = [] {
    std::vector<Compiled> out;
    auto add = [&out](const CatalogueEntry& e, std::string_view text, std::string_view english) {
      Compiled c{&e, Parse(text), Parse(english), {}, 0};
      for (const Piece& p : c.from) {
        if (p.kind != Piece::Kind::kLiteral) continue;
        c.literal_size += p.literal.size();
        // The strict comparison keeps the first of several equally long literals.
        if (p.literal.size() > c.anchor.size()) c.anchor = p.literal;
      }
      out.push_back(std::move(c));
    };
    // A caption "[%s]" that was empty is left out of the message (FormatLogMessage): such texts
    // are also known without it.
    constexpr std::string_view kCaption = "[%s]";
    // Must iterate by reference: add() stores the address of e, and a copy would be gone after the
    // iteration.
    for (const CatalogueEntry& e : kCatalogue) {
      add(e, e.text, e.english);
      // The caption is cut only when both texts begin with it, which keeps their verbs paired. The
      // short form has two literal bytes fewer ("[" and "]"), so it sorts after the full one and
      // is tried second.
      if (e.text.starts_with(kCaption) && e.english.starts_with(kCaption)) {
        add(e, e.text.substr(kCaption.size()), e.english.substr(kCaption.size()));
      }
    }
    // The most specific texts first: "[%s]CRC校验失败,%.4X!=…" before "[%s]CRC校验失败".
    std::stable_sort(out.begin(), out.end(),
                     [](const Compiled& a, const Compiled& b) { return a.literal_size > b.literal_size; });
    return out;
  }();
  return compiled;
}

bool HasCjk(std::string_view s) {
  // Stepping byte by byte is enough: the lead bytes IsCjkAt looks for (0xE3 to 0xE9 and 0xEF)
  // cannot be UTF-8 continuation bytes.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (IsCjkAt(s, i)) return true;
  }
  return false;
}

}  // namespace

// A view of the static table itself, without the caption-free variants that CompiledCatalogue
// adds.
std::span<const CatalogueEntry> Catalogue() { return kCatalogue; }

std::string TranslateToEnglish(std::string_view message) {
  std::string text(message);
  // Messages without Chinese characters leave here, before the compiled list is built or searched.
  if (!HasCjk(text)) return text;
  // Each round translates the texts whose values hold no untranslated text; texts within texts
  // (a reason inside a refusal) take one round per level.
  for (int round = 0; round < 8; ++round) {
    // The limit of eight rounds bounds the work; whatever is still untranslated after that stays
    // as it is.
    bool changed = false;
    for (const Compiled& c : CompiledCatalogue()) {
      // One plain search for the longest literal spares most entries the backtracking in MatchAt.
      if (text.find(c.anchor) == std::string::npos) continue;
      std::size_t from = 0;
      while (auto m = Find(c, text, from)) {
        // In "[a]断开连接:接收数据超时..." the inner text has 21 literal bytes and comes first, giving
        // "[a]断开连接:receive timed out...". The outer text, with 15, then matches with the values
        // "a" and "receive timed out...", and the result is "[a]disconnected:receive timed
        // out...".
        const std::string english = Render(c, m->values);
        // `english` owns its characters, so it survives this change; m->values may dangle from
        // here on.
        text.replace(m->begin, m->end - m->begin, english);
        // Continues after the inserted English, so this entry does not look at its own output in
        // this round, and the loop always moves forward.
        from = m->begin + english.size();
        changed = true;
      }
    }
    // Ends early when a round replaced nothing, since another would do the same, or when no
    // Chinese character is left.
    if (!changed || !HasCjk(text)) break;
  }
  return text;
}

// Any language but kEnglish gets the message back as a plain copy.
std::string Localize(std::string_view message, Language language) {
  if (language == Language::kEnglish) return TranslateToEnglish(message);
  return std::string(message);
}

}  // namespace rtcmscope::log
