#include "gnss/gnss_consts.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace rtcmscope::gnss {
namespace {

TEST(GnssConstsTest, SystemNames) {
  // Indexed by system number, so the order matters. The empty entries at 0 and 8 are the numbers
  // just outside the named range.
  const char* const names[] = {"", "GPS", "GLONASS", "BeiDou", "GALILEO", "QZSS", "SBAS", "NavIC", ""};
  for (int sys = 0; sys <= 8; ++sys) {
    SCOPED_TRACE(sys);
    EXPECT_EQ(GetNavSysName(sys), names[sys]);
  }
  EXPECT_EQ(GetNavSysName(-1), "");
}

// A number out of range keeps its system's letter and gets NN for the digits, so 41 in system 1
// gives GNN. An unknown system loses the letter too and gives NNN. The upper limits differ: 40 for
// systems 1, 4 and 5, 27 for 2, 67 for 3 and 14 for 7.
TEST(GnssConstsTest, SatelliteCodesCoverEachSystemsRange) {
  const struct {
    int sat;
    int sys;
    const char* code;
  } cases[] = {
      {5, 1, "G05"},
      {1, 1, "G01"},
      {40, 1, "G40"},
      {41, 1, "GNN"},
      {0, 1, "GNN"},
      {27, 2, "R27"},
      {28, 2, "RNN"},
      {1, 2, "R01"},
      {67, 3, "C67"},
      {68, 3, "CNN"},
      {23, 3, "C23"},
      {40, 4, "E40"},
      {41, 4, "ENN"},
      {40, 5, "J40"},
      {41, 5, "JNN"},
      {1, 0, "NNN"},
      {1, 7, "I01"},
      {14, 7, "I14"},
      {15, 7, "INN"},
      {1, 8, "NNN"},
      {-5, 1, "GNN"},
      {INT_MAX, 3, "CNN"},
      // SBAS satellites are numbered by PRN; the code carries PRN - 100.
      {120, 6, "S20"},
      {130, 6, "S30"},
      {158, 6, "S58"},
      {119, 6, "SNN"},
      {159, 6, "SNN"},
      {1, 6, "SNN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sat) + "/" + std::to_string(c.sys));
    EXPECT_EQ(GetPrnStrCode(c.sat, c.sys), c.code);
  }
}

// This check accepts less than GetPrnStrCode does: systems 5 and 7 are unknown here, although they
// have codes such as J40 and I01. The SBAS range also ends earlier, at 142 instead of 158, so the
// two sets of limits cannot be merged.
TEST(GnssConstsTest, CheckSatIdInvalidNamesTheSystemAndNumber) {
  const struct {
    int sat;
    int sys;
    const char* error;  // empty: valid
  } cases[] = {
      {0, 1, "错误的GPS卫星号:0"},
      {1, 1, ""},
      {40, 1, ""},
      {41, 1, "错误的GPS卫星号:41"},
      {27, 2, ""},
      {28, 2, "错误的GLONASS卫星号:28"},
      {67, 3, ""},
      {68, 3, "错误的BD卫星号:68"},
      {40, 4, ""},
      {0, 4, "错误的GAL卫星号:0"},
      {119, 6, "错误的SBS卫星号:119"},
      {120, 6, ""},
      {130, 6, ""},
      {142, 6, ""},
      {143, 6, "错误的SBS卫星号:143"},
      {1, 5, "未知的系统[5]"},
      {1, 0, "未知的系统[0]"},
      {1, 7, "未知的系统[7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sat) + "/" + std::to_string(c.sys));
    const support::Status st = CheckSatIdInvalid(c.sat, c.sys);
    // An empty expected text marks a valid satellite, so ok() has to agree with an empty error().
    EXPECT_EQ(st.ok(), std::string(c.error).empty());
    EXPECT_EQ(st.error(), c.error);
  }
}

TEST(GnssConstsTest, ObservationCodesBySystemAndSignal) {
  const struct {
    int sys;
    int sig;
    const char* code;
  } cases[] = {
      {1, 1, ""},
      {1, 2, "1C"},
      {1, 4, "1W"},
      {1, 8, "2C"},
      {1, 15, "2S"},
      {1, 17, "2X"},
      {1, 22, "5I"},
      {1, 24, "5X"},
      {1, 29, ""},
      // GPS L1C: data, pilot, both.
      {1, 30, "1S"},
      {1, 31, "1L"},
      {1, 32, "1X"},
      {2, 2, "1C"},
      {2, 3, "1P"},
      {2, 4, ""},
      {2, 9, "2P"},
      {2, 10, ""},
      {4, 3, "1A"},
      {4, 6, "1Z"},
      {4, 7, ""},
      {4, 12, "6Z"},
      {4, 14, "7I"},
      {4, 18, "8I"},
      {4, 24, "5X"},
      {4, 25, ""},
      // BeiDou: B1I, B3I, B2I, B2a, B2b, B1C; the ids between are reserved.
      {3, 2, "2I"},
      {3, 3, "2Q"},
      {3, 4, "2X"},
      {3, 5, ""},
      {3, 7, ""},
      {3, 8, "6I"},
      {3, 10, "6X"},
      {3, 11, ""},
      {3, 14, "7I"},
      {3, 16, "7X"},
      {3, 17, ""},
      {3, 21, ""},
      {3, 22, "5D"},
      {3, 23, "5P"},
      {3, 24, "5X"},
      {3, 25, "7D"},
      {3, 26, ""},
      {3, 29, ""},
      {3, 30, "1D"},
      {3, 31, "1P"},
      {3, 32, "1X"},
      {1, 0, ""},
      {1, 33, ""},
      {4, -1, ""},
      {0, 2, "NN"},
      {9, 40, "NN"},
      {8, 2, "NN"},
      // QZSS, SBAS, NavIC.
      {5, 2, "1C"},
      {5, 9, "6S"},
      {5, 11, "6X"},
      {5, 16, "2L"},
      {5, 24, "5X"},
      {5, 30, "1S"},
      {5, 32, "1X"},
      {5, 3, ""},
      {6, 2, "1C"},
      {6, 23, "5Q"},
      {6, 3, ""},
      {7, 8, "9A"},
      {7, 22, "5A"},
      {7, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sys) + "/" + std::to_string(c.sig));
    EXPECT_EQ(SigiRinexCode(c.sys, c.sig), c.code);
  }
}

TEST(GnssConstsTest, WavelengthsFollowTheSignalFrequencies) {
  const double l1 = 0.19029367279836487;
  const struct {
    const char* name;
    int sys;
    int sig;
    int sat;
    double metres;
  } cases[] = {
      {"gps-l1", 1, 2, 5, l1},
      {"gps-l2", 1, 9, 5, 299792458.0 / 1227600000.0},
      {"gps-l5", 1, 23, 5, 299792458.0 / 1176450000.0},
      {"gps-l1c-d", 1, 30, 5, l1},
      {"gps-l1c-x", 1, 32, 5, l1},
      {"gps-no-signal", 1, 5, 5, 0},
      {"gal-e1", 4, 5, 11, l1},
      {"gal-e6", 4, 10, 11, 299792458.0 / 1278750000.0},
      {"gal-e5b", 4, 15, 11, 299792458.0 / 1207140000.0},
      {"gal-e5ab", 4, 19, 11, 299792458.0 / 1191795000.0},
      {"gal-e5a", 4, 22, 11, 299792458.0 / 1176450000.0},
      {"gal-no-signal", 4, 30, 11, 0},
      {"bds-b1i", 3, 2, 23, 0.19203948631027648},
      {"bds-b1i-x", 3, 4, 23, 0.19203948631027648},
      {"bds-b3i", 3, 9, 23, 299792458.0 / 1268520000.0},
      {"bds-b2i", 3, 15, 23, 299792458.0 / 1207140000.0},
      {"bds-b2a-d", 3, 22, 23, 299792458.0 / 1176450000.0},
      {"bds-b2a-p", 3, 23, 23, 299792458.0 / 1176450000.0},
      {"bds-b2a-x", 3, 24, 23, 299792458.0 / 1176450000.0},
      {"bds-b2b", 3, 25, 23, 299792458.0 / 1207140000.0},
      {"bds-b1c-d", 3, 30, 23, l1},
      {"bds-b1c-p", 3, 31, 23, l1},
      {"bds-b1c-x", 3, 32, 23, l1},
      {"bds-reserved-5", 3, 5, 23, 0},
      {"bds-reserved-12", 3, 12, 23, 0},
      {"bds-reserved-18", 3, 18, 23, 0},
      {"bds-reserved-28", 3, 28, 23, 0},
      {"glo-g1-channel-minus4", 2, 2, 2, 299792458.0 / 1599750000.0},
      {"glo-g1-channel-minus5", 2, 3, 26, 299792458.0 / (1602000000.0 - 562500.0 * 5)},
      {"glo-g1-slot-9-channel-minus2", 2, 2, 9, 299792458.0 / (1602000000.0 - 562500.0 * 2)},
      {"glo-g2-channel-0", 2, 8, 11, 299792458.0 / 1246000000.0},
      {"glo-g2-channel-minus7", 2, 9, 10, 299792458.0 / (1246000000.0 - 437500.0 * 7)},
      {"glo-slot-27-has-no-channel", 2, 2, 27, 0},
      {"glo-slot-0", 2, 2, 0, 0},
      {"glo-other-signal", 2, 4, 1, 0},
      {"qzss-l1", 5, 2, 1, l1},
      {"qzss-l6", 5, 10, 1, 299792458.0 / 1278750000.0},
      {"qzss-l2", 5, 16, 1, 299792458.0 / 1227600000.0},
      {"qzss-l5", 5, 23, 1, 299792458.0 / 1176450000.0},
      {"qzss-l1c", 5, 31, 1, l1},
      {"qzss-no-signal", 5, 3, 1, 0},
      {"sbas-l1", 6, 2, 120, l1},
      {"sbas-l5", 6, 24, 120, 299792458.0 / 1176450000.0},
      {"navic-l5", 7, 22, 2, 299792458.0 / 1176450000.0},
      {"navic-s", 7, 8, 2, 299792458.0 / 2492028000.0},
      {"navic-no-signal", 7, 2, 2, 0},
      {"signal-id-0", 1, 0, 5, 0},
      {"signal-id-33", 3, 33, 5, 0},
      {"negative-slot", 2, 2, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SigWaveLen(c.sys, c.sig, c.sat), c.metres);
  }
}

// The fallback table: the channels broadcast in 2012 to 2024, antipodal slots alike.
TEST(GnssConstsTest, GlonassChannelTableBySlot) {
  const int want[] = {1, -4, 5, 6, 1, -4, 5, 6, -2, -7, 0, -1, -2, -7, 0, -1, 4, -3, 3, 2, 4, -3, 3, 2, -5, -5};
  for (int slot = 1; slot <= 26; ++slot) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(GloSlotChannel(slot).has_value());
    EXPECT_EQ(*GloSlotChannel(slot), want[slot - 1]);
  }
  for (int slot = 1; slot <= 24; ++slot) {
    const int antipodal = (slot - 1) % 8 < 4 ? slot + 4 : slot - 4;
    EXPECT_EQ(*GloSlotChannel(slot), *GloSlotChannel(antipodal)) << slot;
  }
  EXPECT_FALSE(GloSlotChannel(0).has_value());
  EXPECT_FALSE(GloSlotChannel(27).has_value());
  EXPECT_FALSE(GloSlotChannel(INT_MIN).has_value());
}

// The channel fields: DF040 (5 bits) names channels -7 to +13, DF419 (4 bits) -7 to +6; what
// lies above names none. The wavelength follows the channel on G1 and G2 only.
TEST(GnssConstsTest, GlonassChannelFieldsAndWavelengths) {
  EXPECT_EQ(GloChannelOfDf040(0), -7);
  EXPECT_EQ(GloChannelOfDf040(5), -2);
  EXPECT_EQ(GloChannelOfDf040(20), 13);
  EXPECT_FALSE(GloChannelOfDf040(21).has_value());
  EXPECT_FALSE(GloChannelOfDf040(31).has_value());
  EXPECT_EQ(GloChannelOfDf419(0), -7);
  EXPECT_EQ(GloChannelOfDf419(13), 6);
  EXPECT_FALSE(GloChannelOfDf419(14).has_value());
  EXPECT_FALSE(GloChannelOfDf419(15).has_value());
  EXPECT_EQ(GloWaveLen(2, -2), 299792458.0 / 1600875000.0);
  EXPECT_EQ(GloWaveLen(3, 6), 299792458.0 / 1605375000.0);
  EXPECT_EQ(GloWaveLen(8, -7), 299792458.0 / 1242937500.0);
  EXPECT_EQ(GloWaveLen(9, 0), 299792458.0 / 1246000000.0);
  EXPECT_EQ(GloWaveLen(4, 0), 0);
  EXPECT_EQ(GloWaveLen(14, 1), 0);
}

}  // namespace
}  // namespace rtcmscope::gnss
