#include "gis/nmea.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "support/text_helpers.h"

namespace rtcmscope::gis {

namespace {

// The sentence fields between "$" and "*", in wire order; parsing and encoding both walk it.
constexpr std::string NMEA::*kSentenceFields[] = {
    &NMEA::Type,         &NMEA::UTCStr,      &NMEA::B,      &NMEA::DirB,   &NMEA::L,       &NMEA::DirL,
    &NMEA::Quality,      &NMEA::NumberOfSVs, &NMEA::HDOP,   &NMEA::Height, &NMEA::HeightU, &NMEA::HeightGeoid,
    &NMEA::HeightGeoidU, &NMEA::DGPSAge,     &NMEA::SiteNo,
};
constexpr std::size_t kFieldCount = std::size(kSentenceFields);

// "$" + at least one body byte + "*hh": the shortest text worth splitting is six bytes.
constexpr std::size_t kMinSentenceSize = 6;

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \r\n\t";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// A finite decimal number filling the whole text (one leading sign allowed); anything else,
// "inf", "nan" and out-of-range values included, is no number.
std::optional<double> ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec != std::errc{} || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// `negative_dir` holds the upper- and lower-case hemisphere letter that makes the value negative.
double SignedDegrees(const std::string& ddmm, const std::string& dir, std::string_view negative_dir) {
  const auto value = ParseDecimal(ddmm);
  if (!value) return 0;
  double degrees = NMEA::DDMM2Degree(*value);
  if (dir.size() == 1 && negative_dir.find(dir[0]) != std::string_view::npos) degrees = -degrees;
  // Rounding scales by 1e9, which overflows near the top of the double range; there the value
  // has no decimals left to round anyway.
  const double rounded = support::Round64(degrees, 9);
  return std::isfinite(rounded) ? rounded : degrees;
}

}  // namespace

int NMEA::ParseText(std::string_view text) {
  IsOK = false;
  const std::string_view sentence = TrimBlanks(text);
  if (sentence.size() < kMinSentenceSize || sentence.front() != '$' || sentence[sentence.size() - 3] != '*') {
    return -1;
  }
  NMEAStr = std::string(sentence);
  CRCCode = std::string(sentence.substr(sentence.size() - 2));

  const std::string_view body = sentence.substr(1, sentence.size() - 4);
  std::string_view parts[kFieldCount];
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < kFieldCount) {
    const auto comma = body.find(',', start);
    parts[count++] = body.substr(start, comma == std::string_view::npos ? body.npos : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count < kFieldCount) return -1;
  for (std::size_t i = 0; i < kFieldCount; ++i) this->*kSentenceFields[i] = std::string(parts[i]);

  // A wrong checksum still leaves the fields taken apart; IsOK tells the caller.
  IsOK = CRC(body) == static_cast<std::uint8_t>(support::HexToInt(CRCCode));
  return 0;
}

std::string NMEA::Encode() const {
  std::string body;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (i > 0) body += ',';
    body += this->*kSentenceFields[i];
  }
  return fmt::format("${}*{:02X}", body, CRC(body));
}

void NMEA::UpdateUTCTime() { UpdateUTCTime(support::Time::Now()); }

void NMEA::UpdateUTCTime(const support::Time& now) {
  const support::CivilTime civil = now.UTC().Civil();
  UTCStr = fmt::format("{:02}{:02}{:02}", civil.hour, civil.minute, civil.second);
}

void NMEA::SetLat(double degrees) {
  DirB.assign(1, degrees < 0 ? 'S' : 'N');  // assign(count, char): g++ 12 warns falsely on the literal form
  B = Deg2DDMM(std::fabs(degrees));
}

void NMEA::SetLng(double degrees) {
  DirL.assign(1, degrees < 0 ? 'W' : 'E');
  L = Deg2DDMM(std::fabs(degrees));
}

double NMEA::GetLat() const { return SignedDegrees(B, DirB, "Ss"); }

double NMEA::GetLng() const { return SignedDegrees(L, DirL, "Ww"); }

std::uint8_t NMEA::CRC(std::string_view bytes) {
  std::uint8_t sum = 0;
  for (char c : bytes) sum ^= static_cast<std::uint8_t>(c);
  return sum;
}

std::string NMEA::Deg2DDMM(double degrees) {
  const double whole = std::trunc(degrees);
  return fmt::format("{:.8f}", 100 * whole + 60 * (degrees - whole));
}

double NMEA::DDMM2Degree(double ddmm) {
  const double d = ddmm / 100;
  const double whole = std::trunc(d);
  return whole + (d - whole) * 10 / 6;
}

std::unique_ptr<NMEA> NewNMEA() { return std::make_unique<NMEA>(); }

}  // namespace rtcmscope::gis
