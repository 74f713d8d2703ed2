/*
 * Checks a record that takes a GGA sentence apart into fifteen text fields, lets them be changed
 * and writes them out again. ParseText returns 0 or -1 for the shape and field count, while IsOK
 * tells separately whether the checksum matched. Encode works from the current fields and computes
 * its own checksum, so changes made after parsing need no further step. The latitude and longitude
 * methods convert between signed degrees and the pair of number text and direction letter.
 */
#include "gis/nmea.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/time_value.h"

namespace rtcmscope::gis {
namespace {

// Many expected values below are taken from this sentence, including its checksum 71, so a change
// here has to be carried through to them.
constexpr std::string_view kDefaultGga =
    "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71";

// Uses EXPECT_EQ because the ASSERT macros return without a value and so need a void function.
// After a failure the record is still returned. Only the return code is checked: a wrong checksum
// passes here.
NMEA Parsed(std::string_view text) {
  NMEA nmea;
  EXPECT_EQ(nmea.ParseText(text), 0) << text;
  return nmea;
}

// The fifteen sentence fields, for comparing records field by field.
std::vector<std::string> Fields(const NMEA& n) {
  // The order is that of the sentence. NMEAStr, CRCCode and IsOK are left out because they
  // describe the parsed text and can differ between records with equal fields.
  return {n.Type,   n.UTCStr,  n.B,           n.DirB,         n.L,       n.DirL,  n.Quality, n.NumberOfSVs, n.HDOP,
          n.Height, n.HeightU, n.HeightGeoid, n.HeightGeoidU, n.DGPSAge, n.SiteNo};
}

TEST(NMEATest, NewRecordIsEmptyAndEncodesToBareCommas) {
  const auto nmea = NewNMEA();
  ASSERT_NE(nmea, nullptr);
  EXPECT_EQ(Fields(*nmea), std::vector<std::string>(15));
  EXPECT_TRUE(nmea->CRCCode.empty());
  EXPECT_TRUE(nmea->NMEAStr.empty());
  EXPECT_FALSE(nmea->IsOK);
  // Fifteen empty fields leave fourteen commas. The checksum is an XOR, in which an even number of
  // equal bytes cancels out, hence 00.
  EXPECT_EQ(nmea->Encode(), "$,,,,,,,,,,,,,,*00");
}

TEST(NMEATest, ParsesTheDefaultSentenceFieldByField) {
  NMEA nmea;
  ASSERT_EQ(nmea.ParseText(kDefaultGga), 0);
  EXPECT_TRUE(nmea.IsOK);
  EXPECT_EQ(Fields(nmea), (std::vector<std::string>{"GNGGA", "010918.00", "3025.36715396", "N", "11427.95302424", "E",
                                                    "2", "12", "0.9", "28.743", "M", "-13.869", "M", "85.0", "0129"}));
  EXPECT_EQ(nmea.CRCCode, "71");
  EXPECT_EQ(nmea.NMEAStr, kDefaultGga);
  // The checksum covers the text between "$" and "*". Four bytes fall away: those two and the two
  // digits.
  EXPECT_EQ(NMEA::CRC(kDefaultGga.substr(1, kDefaultGga.size() - 4)), 0x71);
}

TEST(NMEATest, ParseTrimsBlanksAndLineEndsAroundTheSentence) {
  NMEA nmea;
  ASSERT_EQ(nmea.ParseText(" \t" + std::string(kDefaultGga) + "\r\n"), 0);
  EXPECT_TRUE(nmea.IsOK);
  EXPECT_EQ(nmea.NMEAStr, kDefaultGga);
  EXPECT_EQ(nmea.SiteNo, "0129");
}

TEST(NMEATest, ChecksumIsCheckedInEitherCaseAndAMismatchStillYieldsTheFields) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view site_no;
  };
  // A wrong checksum, even one that is not hexadecimal, only clears IsOK. The return code stays 0
  // and the fields are filled, so a caller that needs an intact sentence must look at IsOK as
  // well.
  const Case cases[] = {
      {"$GPGGA,123521,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4C", true, ""},
      {"$GPGGA,123521,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4c", true, ""},
      {"$GPGGA,123521,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4D", false, ""},
      {"$GPGGA,123521,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*zz", false, ""},
      // Extra fields are dropped, but the checksum covers the whole text between "$" and "*".
      {"$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129,"
       "EXTRA*07",
       true, "0129"},
      {"$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129,"
       "EXTRA*71",
       false, "0129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    NMEA nmea;
    ASSERT_EQ(nmea.ParseText(c.text), 0);
    EXPECT_EQ(nmea.IsOK, c.ok);
    // CRCCode keeps the digits as they were written, lower case included.
    EXPECT_EQ(nmea.CRCCode, c.text.substr(c.text.size() - 2));
    EXPECT_EQ(nmea.HeightGeoidU, "M");
    EXPECT_EQ(nmea.SiteNo, c.site_no);
  }
}

TEST(NMEATest, MalformedTextIsRejectedAndLeavesTheFieldsAlone) {
  struct Case {
    std::string_view text;
    bool replaces_text;  // the shape was right, so NMEAStr and CRCCode were already taken
  };
  // Rejection comes in two stages. Text of the wrong shape is turned away before anything is
  // stored. Too few fields are noticed only after the text and checksum have been taken over, but
  // before the first field is written.
  const Case cases[] = {
      {"", false},
      {"   \r\n", false},
      {"$A*41", false},  // five bytes: too short
      {"GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71", false},  // no "$"
      {"$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*7",
       false},  // one checksum digit
      {"$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*"
       "711",
       false},  // three checksum digits
      {"$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129",
       false},  // no checksum at all
      {"$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0*57",
       true},                      // fourteen fields
      {"$,,,,,,,,,,,,*00", true},  // thirteen empty fields
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // Starts from a well parsed record so that overwritten fields would show, and with a checksum,
    // 4c, that none of the cases carries.
    NMEA nmea = Parsed("$GPGGA,123521,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4c");
    const auto before = Fields(nmea);
    ASSERT_TRUE(nmea.IsOK);

    EXPECT_EQ(nmea.ParseText(c.text), -1);
    // The earlier success must not survive a failed parse, although the earlier fields do.
    EXPECT_FALSE(nmea.IsOK);
    EXPECT_EQ(Fields(nmea), before);
    if (c.replaces_text) {
      EXPECT_EQ(nmea.NMEAStr, c.text);
      EXPECT_EQ(nmea.CRCCode, c.text.substr(c.text.size() - 2));
    } else {
      EXPECT_EQ(nmea.CRCCode, "4c");
    }
  }
}

TEST(NMEATest, EncodeReproducesAParsedSentenceWithAnUpperCaseChecksum) {
  const std::string_view cases[] = {
      kDefaultGga,
      "$GPGGA,123521,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4c",
      "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
  };
  for (const auto text : cases) {
    SCOPED_TRACE(std::string(text));
    const NMEA nmea = Parsed(text);
    std::string want(text);
    // Changing the last character is enough, because the first checksum digit is a numeral in
    // these sentences.
    want[want.size() - 1] = static_cast<char>(std::toupper(want.back()));
    EXPECT_EQ(nmea.Encode(), want);
  }
}

TEST(NMEATest, EncodeWritesAFreshChecksumWithALeadingZeroAndKeepsTheParsedState) {
  NMEA nmea;
  nmea.Type = "GNGGA";
  nmea.DirB = "N";
  nmea.DirL = "E";
  nmea.HeightU = "M";
  // The commas cancel out, as do both N and two of the three G. What remains is G ^ A ^ E ^ M =
  // 0x47 ^ 0x41 ^ 0x45 ^ 0x4D = 0x0E, a value that needs its leading zero to fill two digits.
  EXPECT_EQ(nmea.Encode(), "$GNGGA,,,N,,E,,,,,M,,,,*0E");

  nmea = Parsed(kDefaultGga);
  nmea.UTCStr = "123456";
  nmea.Quality = "4";
  const std::string encoded = nmea.Encode();
  EXPECT_EQ(encoded,
            "$GNGGA,123456,3025.36715396,N,11427.95302424,E,4,12,0.9,28.743,M,-13.869,M,85.0,0129*"
            "5F");
  // Encoding leaves the parsed state alone: CRCCode, NMEAStr and IsOK still describe the sentence
  // last read, not the changed fields.
  EXPECT_EQ(nmea.CRCCode, "71");
  EXPECT_EQ(nmea.NMEAStr, kDefaultGga);
  EXPECT_TRUE(nmea.IsOK);
  EXPECT_TRUE(Parsed(encoded).IsOK);
}

TEST(NMEATest, UpdateUTCTimeWritesTheUtcTimeOfDayAsSixDigits) {
  NMEA nmea = Parsed(kDefaultGga);
  nmea.UpdateUTCTime(support::Time::FromCivilUtc(2024, 3, 5, 1, 2, 3, 999'000'000));
  EXPECT_EQ(nmea.UTCStr, "010203");  // the fraction is dropped, not rounded

  // A time flagged for local display still gives the UTC time of day.
  nmea.UpdateUTCTime(support::Time::FromCivilUtc(2024, 12, 31, 23, 59, 59).Local());
  EXPECT_EQ(nmea.UTCStr, "235959");

  nmea.UpdateUTCTime();
  // The current time is not known in advance, so only the form is checked: six digits with an hour
  // below 24. The size comes first because substr and stoi rely on there being digits.
  ASSERT_EQ(nmea.UTCStr.size(), 6u);
  EXPECT_EQ(nmea.UTCStr.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_LT(std::stoi(nmea.UTCStr.substr(0, 2)), 24);
}

TEST(NMEATest, SetLatAndSetLngWriteHemisphereAndDegreesMinutes) {
  struct Case {
    double degrees;
    std::string_view want_ddmm;
    bool negative;
  };
  // 30.4227859 is 30 degrees and 0.4227859 * 60 = 25.367154 minutes, written as 30 * 100 +
  // 25.367154. The sign moves into the direction letter, and -0.0 counts as not negative, so it
  // gives N and E.
  const Case cases[] = {
      {30.4227859, "3025.36715400", false}, {114.4658837, "11427.95302200", false}, {8.5, "830.00000000", false},
      {-30.5, "3030.00000000", true},       {-114.4658837, "11427.95302200", true}, {0.0, "0.00000000", false},
      {-0.0, "0.00000000", false},          {0.005, "0.30000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.degrees);
    NMEA nmea;
    nmea.SetLat(c.degrees);
    nmea.SetLng(c.degrees);
    EXPECT_EQ(nmea.B, c.want_ddmm);
    EXPECT_EQ(nmea.L, c.want_ddmm);
    EXPECT_EQ(nmea.DirB, c.negative ? "S" : "N");
    EXPECT_EQ(nmea.DirL, c.negative ? "W" : "E");
    // Eight decimals of a minute are off by at most 1e-10 degrees and the getter's nine decimals
    // by 5e-10, so 1e-9 holds both.
    EXPECT_NEAR(nmea.GetLat(), c.degrees, 1e-9);
    EXPECT_NEAR(nmea.GetLng(), c.degrees, 1e-9);
  }
}

TEST(NMEATest, GetLatReadsSignedDegreesAndGivesZeroForNonNumbers) {
  struct Case {
    std::string_view b;
    std::string_view dir;
    double want;
  };
  // The whole text must be a number: a leading blank or trailing letters give 0, which a caller
  // cannot tell from the equator. A minus sign in the number counts even with "N". For 1e308 the
  // degrees are 1e306, and scaling that by 1e9 for rounding would overflow to infinity.
  const Case cases[] = {
      {"3025.36715396", "N", 30.422785899},  // rounded to nine decimals
      {"3025.36715396", "S", -30.422785899},
      {"3025.36715396", "s", -30.422785899},
      {"3025.36715396", "", 30.422785899},
      {"3025.36715396", "SS", 30.422785899},  // only exactly "S" or "s" turns it south
      {"3030", "N", 30.5},
      {"+3030", "N", 30.5},
      {"-3030", "N", -30.5},
      {"3.03e3", "N", 30.5},
      {"", "S", 0},
      {"abc", "N", 0},
      {"3030abc", "N", 0},
      {" 3030", "N", 0},
      {"+-3030", "N", 0},
      {"nan", "N", 0},
      {"inf", "S", 0},
      {"1e999", "N", 0},
      {"1e308", "N", 1e306},  // too large to round to nine decimals: passed through as is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.b) + " " + std::string(c.dir));
    NMEA nmea;
    nmea.B = c.b;
    nmea.DirB = c.dir;
    const double lat = nmea.GetLat();
    EXPECT_TRUE(std::isfinite(lat));
    EXPECT_DOUBLE_EQ(lat, c.want);
  }
}

TEST(NMEATest, GetLngReadsLongitudeFieldsWithWestNegative) {
  NMEA nmea = Parsed(kDefaultGga);
  EXPECT_DOUBLE_EQ(nmea.GetLng(), 114.465883737);
  nmea.DirL = "w";
  EXPECT_DOUBLE_EQ(nmea.GetLng(), -114.465883737);
  nmea.DirL = "S";  // a latitude letter does not make a longitude negative
  EXPECT_DOUBLE_EQ(nmea.GetLng(), 114.465883737);
  nmea.L = "x";
  EXPECT_EQ(nmea.GetLng(), 0);
  EXPECT_DOUBLE_EQ(nmea.GetLat(), 30.422785899);  // the latitude is read from its own fields
}

TEST(NMEATest, ConversionHelpers) {
  EXPECT_EQ(NMEA::CRC(""), 0);
  EXPECT_EQ(NMEA::CRC("A"), 0x41);
  EXPECT_EQ(NMEA::CRC("AA"), 0);
  // Bytes above 0x7F must be taken as unsigned. Where char is signed, 0xFF would otherwise widen
  // to -1 and the result would not be 0xF0.
  EXPECT_EQ(NMEA::CRC(std::string_view("\xff\x0f", 2)), 0xF0);

  EXPECT_DOUBLE_EQ(NMEA::DDMM2Degree(3030.0), 30.5);
  // Degrees must be cut towards zero. Rounding -30.3 down to -31 would leave 70 minutes and give
  // -29.83 instead of -30.5.
  EXPECT_DOUBLE_EQ(NMEA::DDMM2Degree(-3030.0), -30.5);
  EXPECT_DOUBLE_EQ(NMEA::DDMM2Degree(45.0), 0.75);
  EXPECT_EQ(NMEA::Deg2DDMM(180.0), "18000.00000000");
}

TEST(NMEATest, DamagedSentencesNeverBreakParsingOrReencoding) {
  std::mt19937 rng(20240305);
  const std::string base(kDefaultGga);
  for (int round = 0; round < 2000; ++round) {
    std::string text = base;
    switch (rng() % 3) {
      case 0:  // truncate
        // The new length runs from 0 to the full size, so empty and undamaged text both can occur.
        text.resize(rng() % (text.size() + 1));
        break;
      case 1:  // flip a few bytes, any value
        for (int i = 0; i < 3; ++i) text[rng() % text.size()] = static_cast<char>(rng() % 256);
        break;
      default:  // splice a piece of the sentence into itself
        text.insert(rng() % text.size(), base.substr(rng() % base.size(), rng() % 20));
        break;
    }
    SCOPED_TRACE(text);
    NMEA nmea;
    const int rc = nmea.ParseText(text);
    ASSERT_TRUE(rc == 0 || rc == -1);
    if (rc == -1) {
      EXPECT_FALSE(nmea.IsOK);
      continue;
    }
    // Whatever was taken apart encodes to a sentence that parses back with a good checksum.
    NMEA again;
    // The damaged sentence may have had a wrong checksum, but Encode writes a fresh one, so the
    // second parse must succeed with IsOK set and the same fields.
    ASSERT_EQ(again.ParseText(nmea.Encode()), 0);
    EXPECT_TRUE(again.IsOK);
    EXPECT_EQ(Fields(again), Fields(nmea));
    // Damaged digits may no longer form a number, and the getters must still give a finite value.
    EXPECT_TRUE(std::isfinite(nmea.GetLat()));
    EXPECT_TRUE(std::isfinite(nmea.GetLng()));
  }
}

}  // namespace
}  // namespace rtcmscope::gis
