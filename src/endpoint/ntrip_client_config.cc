#include "endpoint/ntrip_client_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "gis/coordinates.h"
#include "log/logger.h"
#include "log/printf_format.h"
#include "support/object_dna.h"
#include "support/time_helpers.h"

namespace rtcmscope::endpoint {
namespace {

using Json = nlohmann::json;
using Duration = support::Time::Duration;

// The sentence a "lng,lat" GGA part is placed into.
constexpr std::string_view kDefaultGGA =
    "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71";

// Whole-number settings are minutes and seconds: anything beyond this is meaningless, and keeping
// them here means online-m + offline-m and the second offsets can never overflow.
constexpr std::int64_t kIntegerLimit = std::int64_t{1} << 40;

std::optional<double> ParseDouble(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A JSON number, or a text holding one; anything else (or a non-finite value) is none.
std::optional<double> NumberOf(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) {
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
  }
  if (it->is_string()) return ParseDouble(it->get_ref<const std::string&>());
  return std::nullopt;
}

// A JSON number (fraction cut off), or a text holding a whole number; none otherwise.
std::optional<std::int64_t> IntegerOf(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  double v = 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    v = static_cast<double>(it->get<std::int64_t>());
  } else if (it->is_number()) {
    v = std::trunc(it->get<double>());
  } else if (it->is_string()) {
    const std::string& t = it->get_ref<const std::string&>();
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return std::clamp(n, -kIntegerLimit, kIntegerLimit);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  v = std::clamp(v, static_cast<double>(-kIntegerLimit), static_cast<double>(kIntegerLimit));
  return static_cast<std::int64_t>(v);
}

std::string TextOf(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// "start"/"end" take the general duration syntax only: a clock form such as 08:30 is "not set".
Duration DurationOf(const Json& obj, const char* key) {
  const auto text = TextOf(obj, key);
  if (text.empty()) return Duration{0};
  auto d = support::ParseDurationStrict(text);
  return d.ok() ? *d : Duration{0};
}

}  // namespace

NtripClientConfig::NtripClientConfig()
    : clock([] { return support::Time::Now(); }),
      randn([](std::int64_t n) { return support::RandomIntn(n); }),
      label([] { return std::string(); }) {}

std::string NtripClientConfig::Who() const { return label ? label() : std::string(); }

support::Time NtripClientConfig::Now() const { return clock ? clock() : support::Time::Now(); }

double NtripClientConfig::RandFraction(double max) const {
  std::int64_t k = randn ? randn(100) : support::RandomIntn(100);
  k = std::clamp<std::int64_t>(k, 0, 99);
  return max * static_cast<double>(k) / 100.0;
}

bool NtripClientConfig::SetNMEA(std::string_view text) {
  const std::string who = Who();
  const support::Time now = Now();
  std::lock_guard lock(mu_);
  if (text.empty()) {
    nmea.reset();
    return true;
  }
  auto record = gis::NewNMEA();
  const auto comma = text.find(',');
  if (comma != std::string_view::npos && text.find(',', comma + 1) == std::string_view::npos) {
    const double lng = ParseDouble(text.substr(0, comma)).value_or(0);
    const double lat = ParseDouble(text.substr(comma + 1)).value_or(0);
    (void)record->ParseText(kDefaultGGA);
    record->SetLng(lng);
    record->SetLat(lat);
    record->UpdateUTCTime(now);
    log::ProcessLogger()->Infof("[%s]经纬度转换GGA:%s", who, record->Encode());
  } else {
    (void)record->ParseText(text);  // a sentence that does not parse stays empty but is still sent
  }
  s_.config_lng_0 = record->GetLng();
  s_.config_lat_0 = record->GetLat();
  s_.config_height_0 = ParseDouble(record->Height).value_or(0);
  nmea = std::move(record);
  return true;
}

// Keys, all optional (numbers may also be given as texts holding a number):
//   "useragent"   text      the session's user agent (applied by the endpoint before Start)
//   "rand"        metres    northward jitter of the GGA position; "rand-sec" is read only with it
//   "rand-sec"    seconds   spread added to the window bounds or work periods (default 600)
//   "start","end" duration  daily work window since local midnight, as "8h30m"
//   "online-m","offline-m"  minutes of the on/off cycle
//   "timesection"/"timesections"  work periods such as "08:00-12:00,14:00-18:00" (without "start")
//   "retry-max"   seconds   ceiling of the redial back-off (overrides the program's setting)
//   "retry-refused" seconds first wait after the caster refused us (overrides the program's setting)
//   "gen-path"    file or http(s) URL of a track; "gen-speed" metres per minute along it (100)
void NtripClientConfig::SetConfig(std::string_view json_text) {
  if (json_text.size() < 2) return;
  Json obj;
  try {
    obj = Json::parse(json_text.begin(), json_text.end());
  } catch (const std::exception& e) {
    log::ProcessLogger()->Warnf("配置是非法的JSON:%s", e.what());
    return;
  }
  if (obj.is_null()) {
    log::ProcessLogger()->Warn("配置是非法的JSON");
    return;
  }
  if (!obj.is_object()) {
    log::ProcessLogger()->Warnf("配置是非法的JSON:%s", std::string("a JSON ") + obj.type_name() + " is not an object");
    return;
  }

  const std::string who = Who();
  const support::Time now = Now();
  std::string gen_path;
  double gen_speed = 100;
  {
    std::lock_guard lock(mu_);
    s_.useragent = TextOf(obj, "useragent");
    // Waits below a second would let a caster be hammered: such values are ignored.
    const auto positive = [](std::optional<std::int64_t> v) { return v && *v >= 1 ? v : std::nullopt; };
    s_.retry_max_sec = positive(IntegerOf(obj, "retry-max"));
    s_.retry_refused_sec = positive(IntegerOf(obj, "retry-refused"));
    s_.config_rand_m = NumberOf(obj, "rand").value_or(0);
    s_.config_rand_sec = s_.config_rand_m > 0 ? IntegerOf(obj, "rand-sec").value_or(600) : 0;
    s_.config_start = DurationOf(obj, "start");
    s_.config_end = DurationOf(obj, "end");
    config_timesection.reset();
    gate_installed_ = false;
    s_.config_online_m = IntegerOf(obj, "online-m").value_or(0);
    s_.config_offline_m = IntegerOf(obj, "offline-m").value_or(0);
    log::ProcessLogger()->Infof("[%s]:online-m:%d, offline-m:%d", who, s_.config_online_m, s_.config_offline_m);

    if (s_.config_start > Duration{0}) {
      if (s_.config_rand_sec > 0) {
        s_.config_start += std::chrono::seconds(randn(s_.config_rand_sec));
        s_.config_end += std::chrono::seconds(randn(s_.config_rand_sec));
      }
      const support::Time midnight = support::StartOfADay(now.Local());
      log::ProcessLogger()->Infof("[%s]工作时间: %s-%s", who, support::DateTimeString2(midnight.Add(s_.config_start)),
                                  support::DateTimeString2(midnight.Add(s_.config_end)));
      gate_installed_ = true;
    } else {
      std::string sections = TextOf(obj, "timesection");
      if (sections.empty()) sections = TextOf(obj, "timesections");
      if (!sections.empty()) {
        auto list = std::make_unique<support::MultiTimeSection>();
        list->Parse(sections);
        if (s_.config_rand_sec > 0) {
          list->AddRandSecForStart(s_.config_rand_sec);
          list->AddRandSecForEnd(s_.config_rand_sec);
        }
        log::ProcessLogger()->Infof("[now:%v]设定多工作时间段:%s",
                                    support::DurationString(support::TimeInLocalToday(now)), list->String());
        config_timesection = std::move(list);
        gate_installed_ = true;
      }
    }
    config_gen.reset();
    gen_path = TextOf(obj, "gen-path");
    if (obj.contains("gen-speed")) gen_speed = NumberOf(obj, "gen-speed").value_or(100);
  }
  ConfigGen(gen_path, gen_speed);
}

void NtripClientConfig::ConfigGen(const std::string& path, double speed_m_per_min) {
  if (path.empty()) return;
  // Segment times are distance / speed: a speed of 0 or less would make every point reachable at
  // once (or divide by zero), so such a track is refused rather than replayed as a jump.
  if (!(speed_m_per_min > 0)) {
    log::ProcessLogger()->Warnf("gen-path 速度(gen-speed:%v)必须大于0, 不使用路径:%s", speed_m_per_min,
                                MaskUrlPassword(path));
    return;
  }
  // Reading may take up to the fetch time-outs: done without the lock.
  const auto text = ReadTrackSource(path, track_limits);
  if (!text) return;
  auto gen = gis::NewGenPoint();
  gen->onCalcuTEvent = gis::SegmentTimeAtSpeed(speed_m_per_min);
  const int added = gen->AddFxiedPointFromParseText(*text);
  if (added < 1) {
    log::ProcessLogger()->Warnf("gen-path 未知的路径:%s, 解析路径失败, 无法解析点", MaskUrlPassword(path));
    return;
  }
  log::ProcessLogger()->Infof("gen-path 路径解析成功, 全程需要:%s",
                              support::HumanTimeStr(static_cast<std::int64_t>(
                                  std::min<std::uint64_t>(gen->MaxT(), std::numeric_limits<std::int64_t>::max()))));
  std::lock_guard lock(mu_);
  config_gen = std::move(gen);
}

bool NtripClientConfig::Gate() {
  if (!gate_installed_) return true;
  const bool ok = CheckCanConnect();
  if (ok) log::ProcessLogger()->Debugf("[%s]工作时段, 允许连接!", Who());
  return ok;
}

bool NtripClientConfig::CheckCanConnect() {
  const support::Time now = Now();
  std::lock_guard lock(mu_);
  return CheckCanConnectLocked(now);
}

bool NtripClientConfig::CheckCanConnectLocked(const support::Time& now) {
  if (config_timesection && config_timesection->Count() > 0) {
    if (config_timesection->IsNowIn(now).empty()) return false;
  } else if (s_.config_start != Duration{0} && s_.config_end != Duration{0}) {
    const support::Time midnight = support::StartOfADay(now.Local());
    if (!(now > midnight.Add(s_.config_start) && now < midnight.Add(s_.config_end))) return false;
  }
  return CheckOnlineOfflineIntervalLocked(now);
}

bool NtripClientConfig::CheckOnlineOfflineInterval() {
  const support::Time now = Now();
  std::lock_guard lock(mu_);
  return CheckOnlineOfflineIntervalLocked(now);
}

bool NtripClientConfig::CheckOnlineOfflineIntervalLocked(const support::Time& now) {
  if (s_.config_online_m < 1) return true;
  if (s_.config_offline_m < 1) s_.config_offline_m = 60 - s_.config_online_m;
  // online-m >= 1 and offline-m either >= 1 or 60 - online-m: the cycle is never shorter than 2.
  const std::int64_t cycle = s_.config_online_m + s_.config_offline_m;
  const std::int64_t minute = now.Unix() / 60;
  return minute % cycle < s_.config_online_m;
}

void NtripClientConfig::ApplyQualityFields() {
  if (s_.config_rand_m > 0) {
    nmea->DGPSAge = log::SafeSprintf("%d", 1 + std::clamp<std::int64_t>(randn(2), 0, 1));
    nmea->HDOP = log::SafeSprintf("%.1f", 0.9 + RandFraction(0.5));
  }
  if (s_.config_height_0 != 0) {
    nmea->Height = log::SafeSprintf("%.3f", s_.config_height_0 + RandFraction(0.05));
    nmea->HeightGeoid = "0.00";
  }
}

std::optional<std::string> NtripClientConfig::NextGGA() {
  const std::string who = Who();
  const support::Time now = Now();
  std::lock_guard lock(mu_);
  if (!nmea) return std::nullopt;
  bool changed = false;
  if (config_gen) {
    const gis::TrackPoint p = config_gen->GenPointAt(static_cast<std::uint64_t>(std::max<std::int64_t>(now.Unix(), 0)));
    if (p.ok) {
      if (s_.config_rand_m > 0) {
        nmea->SetLat(gis::OffsetLatMetre(p.y, RandFraction(s_.config_rand_m)));
        nmea->SetLng(gis::OffsetLngMetre(p.x, RandFraction(0.5)));
      } else {
        nmea->SetLat(p.y);
        nmea->SetLng(p.x);
      }
      ApplyQualityFields();
      changed = true;
    }
  } else if (s_.config_rand_m > 0) {
    // The jittered position is held for a random 0 to 59.4 s before it moves again.
    const auto hold = std::chrono::milliseconds(600 * std::clamp<std::int64_t>(randn(100), 0, 99));
    if (s_.config_change_T.IsZero() || now.Sub(s_.config_change_T) > hold) {
      nmea->SetLat(gis::OffsetLatMetre(s_.config_lat_0, RandFraction(s_.config_rand_m)));
      nmea->SetLng(gis::OffsetLngMetre(s_.config_lng_0, RandFraction(2)));
      ApplyQualityFields();
      s_.config_change_T = now;
      changed = true;
    }
  }
  nmea->UpdateUTCTime(now);
  if (changed) {
    log::ProcessLogger()->Debugf("[%s]改变NMEA:%.6f %.6f, %s M, NMEA:%s", who, nmea->GetLng(), nmea->GetLat(),
                                 nmea->Height, nmea->Encode());
  }
  return nmea->Encode() + "\r\n";
}

bool NtripClientConfig::HasNMEA() const {
  std::lock_guard lock(mu_);
  return nmea != nullptr;
}

bool NtripClientConfig::HasTrack() const {
  std::lock_guard lock(mu_);
  return config_gen != nullptr;
}

std::uint64_t NtripClientConfig::TrackMaxT() const {
  std::lock_guard lock(mu_);
  return config_gen ? config_gen->MaxT() : 0;
}

std::size_t NtripClientConfig::TimeSectionCount() const {
  std::lock_guard lock(mu_);
  return config_timesection ? config_timesection->Count() : 0;
}

NtripClientSettings NtripClientConfig::settings() const {
  std::lock_guard lock(mu_);
  return s_;
}

}  // namespace rtcmscope::endpoint
