// The level-3 observation text against RINEX that Debian's convbin writes from the same frames:
// every pseudorange, phase, signal strength and Doppler (signed, as RINEX has it) the analyzer
// prints must equal convbin's value for the same satellite, signal and epoch, and a field convbin
// leaves blank (a value the message marks invalid) must be blank in the analyzer's text too.
//
// convbin merges every observation message of an epoch into one record, so each message number of
// a capture is converted on its own: its frames are cut out, their multiple-message bit cleared
// (convbin writes an epoch only after the last message of it) and the CRC made again. The GLONASS
// ephemerides (1020) of the capture go with them: both decoders take GLONASS frequency channels
// from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/report.h"
#include "gnss/gnss_consts.h"
#include "gnss/rtcm_msm.h"
#include "stream/gnss_rtcm_channel.h"
#include "support/bit_fields.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

// One value: epoch (time of day, GPS time), satellite, RINEX observation type ("C1C").
using ValueKey = std::tuple<std::string, std::string, std::string>;

struct Rinex {
  std::map<ValueKey, double> values;
  std::set<ValueKey> blanks;       // a satellite's line has the field, empty
  std::map<int, int> glo_channel;  // slot -> frequency channel, from the header
  bool any_epoch = false;
};

double Field(const std::string& line, std::size_t pos, std::size_t width, bool& present) {
  present = false;
  if (pos >= line.size()) return 0;
  const std::string f = line.substr(pos, width);
  if (f.find_first_not_of(' ') == std::string::npos) return 0;
  present = true;
  return std::stod(f);
}

Rinex ReadRinexObs(const std::filesystem::path& file) {
  Rinex r;
  std::ifstream in(file);
  std::string line;
  std::map<char, std::vector<std::string>> types;
  char last_sys = 0;
  bool header = true;
  std::string tod;
  while (std::getline(in, line)) {
    if (header) {
      const std::string label = line.size() > 60 ? line.substr(60) : "";
      if (label.starts_with("SYS / # / OBS TYPES")) {
        if (line[0] != ' ') last_sys = line[0];
        std::istringstream fields(line.substr(line[0] != ' ' ? 6 : 6, 54));
        std::string t;
        while (fields >> t) types[last_sys].push_back(t);
      } else if (label.starts_with("GLONASS SLOT / FRQ #")) {
        for (std::size_t p = 4; p + 7 <= 60; p += 7) {
          const std::string sat = line.substr(p, 3);
          if (sat[0] != 'R') continue;
          r.glo_channel[std::stoi(sat.substr(1))] = std::stoi(line.substr(p + 4, 3));
        }
      } else if (label.starts_with("END OF HEADER")) {
        header = false;
      }
      continue;
    }
    if (line.starts_with(">")) {
      tod = fmt::format("{:02d}:{:02d}:{:02d}", std::stoi(line.substr(13, 2)), std::stoi(line.substr(16, 2)),
                        static_cast<int>(std::stod(line.substr(19, 11))));
      r.any_epoch = true;
      continue;
    }
    if (line.size() < 3 || tod.empty()) continue;
    const std::string sat = line.substr(0, 3);
    const auto& t = types[sat[0]];
    for (std::size_t k = 0; k < t.size(); ++k) {
      bool present = false;
      const double v = Field(line, 3 + 16 * k, 14, present);
      if (present) {
        r.values[{tod, sat, t[k]}] = v;
      } else {
        r.blanks.insert({tod, sat, t[k]});
      }
    }
  }
  return r;
}

// The level-3 text of one message: "[date time][msgid]\r\n" and one line per satellite of
// "C<code> <14> L<code> <14> S<code> <14> D<code> <14>" groups. A blank field has no value.
struct PrintedValue {
  ValueKey key;
  std::optional<double> value;
};

// "HH:MM:SS" moved by `shift_s` seconds within the day.
std::string ShiftTod(const std::string& tod, int shift_s) {
  const int s = std::stoi(tod.substr(0, 2)) * 3600 + std::stoi(tod.substr(3, 2)) * 60 + std::stoi(tod.substr(6, 2));
  const int t = ((s + shift_s) % 86400 + 86400) % 86400;
  return fmt::format("{:02d}:{:02d}:{:02d}", t / 3600, t / 60 % 60, t % 60);
}

std::vector<PrintedValue> ParseLevel3(const std::string& text, int shift_s) {
  std::vector<PrintedValue> out;
  const std::size_t end_of_first = text.find("\r\n");
  if (!text.starts_with("[") || end_of_first == std::string::npos) return out;
  const std::string tod = ShiftTod(text.substr(12, 8), shift_s);
  std::istringstream lines(text.substr(end_of_first + 2));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 4) continue;
    const std::string sat = line.substr(0, 3);
    std::size_t p = 4;
    while (p < line.size()) {
      for (char kind : {'C', 'L', 'S', 'D'}) {
        if (p >= line.size() || line[p] != kind) return out;
        const std::size_t blank = line.find(' ', p);
        const std::string code = line.substr(p + 1, blank - p - 1);
        const std::string field = line.substr(blank + 1, 14);
        p = blank + 1 + 14 + (kind == 'D' ? 0 : 1);
        std::optional<double> value;
        if (field.find_first_not_of(' ') != std::string::npos) value = std::stod(field);
        out.push_back({{tod, sat, std::string(1, kind) + code}, value});
      }
    }
  }
  return out;
}

bool IsGlonass(int msg_id) { return (msg_id >= 1009 && msg_id <= 1012) || (msg_id >= 1081 && msg_id <= 1087); }

// The frames of message `msg_id` with the multiple-message bit cleared; GLONASS observations with
// the capture's 1020 frames in their place in the stream.
std::vector<std::uint8_t> FramesOf(const std::vector<testing::ScannedFrame>& frames, int msg_id) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) {
    if (f.msg_id() == 1020 && IsGlonass(msg_id)) {
      out.insert(out.end(), f.bytes.begin(), f.bytes.end());
      continue;
    }
    if (f.msg_id() != msg_id) continue;
    std::vector<std::uint8_t> msg(f.bytes.begin() + 3, f.bytes.end() - 3);
    const std::size_t sync_bit = msg_id >= 1009 && msg_id <= 1012 ? 51 : 54;  // DF005 / DF393
    support::SetBitU64(msg, sync_bit, 1, 0);
    const auto frame = testing::MakeFrame(msg);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

struct Capture {
  const char* path;
  const char* day;  // convbin's -tr: the capture's day, since replays are otherwise dated by the clock
  // The analyzer dates GLONASS epochs with today's 18 leap seconds, convbin with those of the
  // capture's day: GLONASS epochs of older captures differ by the difference.
  int glo_leap_shift_s = 0;
};

constexpr Capture kCaptures[] = {
    {"swiftnav-gnss-converters/sept.rtcm", "2018/01/02 19:58:00"},
    {"pyrtcm/pygpsdata-NTRIP-USCL00CHL0.log", "2024/03/13 16:35:00"},
    {"gnss-rtcm-decoder/RTK134_202102051543.rtcm3", "2021/02/05 15:44:00"},
    {"rtklib/testglo.rtcm3", "2009/12/18 23:07:00", 18 - 15},
    {"swiftnav-gnss-converters/1012_first.rtcm", "2018/01/09 10:39:00"},
    {"swiftnav-gnss-converters/RTCM3.bin", "2017/07/05 05:05:00"},
    {"qzsl6tool/20221213-010900.rtcm", "2022/12/13 01:09:00"},
    {"pyrtcm/pygpsdata-RTCMMSM3.log", "2023/03/19 23:36:00"},
    {"swiftnav-gnss-converters/javad.rtcm", "2018/01/02 19:35:00"},
    {"gnss-rtcm-decoder/MSM7/msg1137.rtcm3", "2024/12/19 14:57:00"},
    // BeiDou-3 B2a, B2b and B1C; GLONASS MSM7 with 1020.
    {"pygnssutils/ntrip_encode_none.bin", "2024/08/18 21:14:00"},
    // Invalid fine pseudoranges, phases and rates; C/N0 0.
    {"swiftnav-gnss-converters/beidou_invalid_fine_pseudorange.rtcm", "2019/05/02 18:29:00"},
    {"swiftnav-gnss-converters/msm7.rtcm", "2018/01/05 09:35:00"},
    {"swiftnav-gnss-converters/missing-beidou-STR17.rtcm3", "2018/07/18 03:16:00"},
    // GLONASS slot 9 in MSM7.
    {"swiftnav-gnss-converters/msm.rtcm", "2018/01/03 14:53:00"},
    // SBAS satellites in 1002 and 1004.
    {"swiftnav-gnss-converters/hemi.rtcm", "2018/01/03 21:12:00"},
    {"qzsl6tool/20190529hiroshima.rtcm", "2019/05/29 03:38:00"},
    {"swiftnav-gnss-converters/mixed-msm-legacy.rtcm", "2018/05/24 09:03:00"},
};

class ObsConvbinTest : public ::testing::TestWithParam<Capture> {};

TEST_P(ObsConvbinTest, Level3ValuesEqualConvbinRinex) {
  if (testing::RunCommand("command -v convbin").status != 0) GTEST_SKIP() << "convbin is not installed";
  RS_CAPTURE_OR_SKIP(file, GetParam().path);
  const auto data = testing::ReadFileBytes(file);
  const auto frames = testing::ReferenceScan(data);
  std::set<int> ids;
  std::set<int> with_satellites;
  for (const auto& f : frames) {
    const std::span<const std::uint8_t> msg(f.bytes.data() + 3, f.bytes.size() - 6);
    if (const auto m = gnss::DecodeRtcmMsm(msg, 0).Msm) {
      ids.insert(f.msg_id());
      if (m->Header.SatN > 0) with_satellites.insert(f.msg_id());
    }
  }
  ASSERT_FALSE(ids.empty());
  testing::TempDir dir;
  for (int id : ids) {
    SCOPED_TRACE(id);
    const auto subset = FramesOf(frames, id);
    const auto in = dir.path() / fmt::format("m{}.rtcm3", id);
    const auto out = dir.path() / fmt::format("m{}.obs", id);
    {
      std::ofstream f(in, std::ios::binary);
      f.write(reinterpret_cast<const char*>(subset.data()), static_cast<std::streamsize>(subset.size()));
    }
    // This convbin turns on Doppler and signal strength only with the switches in this order.
    const auto run = testing::RunCommand(fmt::format("convbin -r rtcm3 -tr \"{}\" -od -os -od -v 3.04 -o '{}' '{}'",
                                                     GetParam().day, out.string(), in.string()));
    const Rinex rinex = ReadRinexObs(out);

    testing::LogCapture logs;
    auto channel = stream::NewGnssRtcmChannel();
    ReportCallback report({3, 0, 0, 0});
    channel->OnRtcmRec = [&](std::span<const std::uint8_t> msg, int code, std::shared_ptr<stream::GnssRtcmData> rec) {
      report(msg, code, rec);
    };
    {
      testing::CaptureFd quiet(1);  // 1004 prints its blocks
      channel->Feed(subset);
    }

    std::size_t printed = 0, compared = 0, missing = 0, blanks = 0, no_channel = 0;
    for (const auto& e : logs.entries()) {
      for (const PrintedValue& v : ParseLevel3(e.msg, IsGlonass(id) ? -GetParam().glo_leap_shift_s : 0)) {
        const auto& [tod, sat, type] = v.key;
        const auto it = rinex.values.find(v.key);
        if (!v.value) {
          // A blank field: convbin must not have a value there.
          if (it != rinex.values.end()) {
            ADD_FAILURE() << tod << " " << sat << " " << type << ": blank, convbin " << it->second;
          }
          ++blanks;
          continue;
        }
        ++printed;
        if (it == rinex.values.end()) {
          // convbin writes no value here. Where its line of the satellite has the field blank, the
          // message marks the value invalid: the analyzer must print it blank as well, but for
          // GLONASS phase and Doppler of a slot whose channel convbin does not know (the analyzer
          // takes the slot table's then).
          const bool glo_unknown = sat[0] == 'R' && (type[0] == 'L' || type[0] == 'D') &&
                                   !rinex.glo_channel.contains(std::stoi(sat.substr(1)));
          if (rinex.blanks.contains(v.key) && !glo_unknown) {
            ADD_FAILURE() << tod << " " << sat << " " << type << ": " << *v.value << ", convbin blank";
          }
          ++(glo_unknown ? no_channel : missing);
          continue;
        }
        EXPECT_NEAR(*v.value, it->second, 0.0015) << tod << " " << sat << " " << type;
        ++compared;
      }
    }
    std::cout << fmt::format(
        "[ convbin ] {} {}: printed {}, compared {}, blank {}, convbin nothing {}, GLONASS channel unknown to "
        "convbin {}{}\n",
        GetParam().path, id, printed, compared, blanks, missing, no_channel,
        rinex.any_epoch ? "" : " (convbin wrote no epoch)");
    // Level 3 shows every observation message but 1084; convbin writes nothing for some kinds.
    if (id != 1084 && with_satellites.contains(id)) {
      EXPECT_GT(printed, 0u) << "level 3 shows nothing";
    }
    if (rinex.any_epoch && id != 1084) {
      EXPECT_GT(compared, 0u) << run.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, ObsConvbinTest, ::testing::ValuesIn(kCaptures),
                         [](const auto& p) { return testing::TestNameOf(p.param.path); });

}  // namespace
}  // namespace rtcmscope::app
