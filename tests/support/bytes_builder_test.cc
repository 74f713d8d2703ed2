/*
 * Exercises the growable byte buffer that messages are built in: appending text and bytes,
 * overwriting, cutting, viewing, hex output and writing bit fields in place. Most tests fill a
 * builder, apply one operation and compare the whole content, often from a table of cases. Two
 * rules run through them: Buff returns a view into the builder's own storage and not a copy, and
 * bit writers work on bytes that already exist, so CheckSize or a write has to provide the room
 * first.
 */
#include "support/bytes_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/bit_fields.h"
#include "support/hex_text.h"
#include "testing/testing.h"

namespace rtcmscope::support {
namespace {

using rtcmscope::testing::FromHex;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

BytesBuilder Filled(std::string_view text) {
  BytesBuilder b;
  b.WriteString(text);
  return b;
}

// Copies the bytes out of the view, so the result stays valid after the builder changes or goes
// away. A count of 0 asks for everything from the start index on.
std::vector<std::uint8_t> Contents(const BytesBuilder& b) {
  const auto view = b.Buff(0, 0);
  return {view.begin(), view.end()};
}

// The builder can be moved but not copied, and moving it must not throw. A change to that stops
// the build here instead of failing at run time.
static_assert(!std::is_copy_constructible_v<BytesBuilder>);
static_assert(!std::is_copy_assignable_v<BytesBuilder>);
static_assert(std::is_nothrow_move_constructible_v<BytesBuilder>);

TEST(BytesBuilderTest, AppendsInOrderAndReportsCounts) {
  BytesBuilder b;
  EXPECT_EQ(b.Write(FromHex("00 FF")), 2);
  EXPECT_EQ(b.WriteString("ab"), 2);
  EXPECT_EQ(b.Write({}), 0);
  b.AppendStr("c").AppendStr("").AppendStrs("d", std::string("ef"), std::string_view("g"));
  const std::vector<std::string> more = {"h", "ij"};
  b.AppendStrs(more);
  EXPECT_EQ(b.Len(), 12u);
  // The length is given because the text begins with a zero byte, which would otherwise end it at
  // once. The literal is split after \xFF because the escape would go on to swallow the hex digits
  // a to f.
  EXPECT_EQ(b.String(), std::string("\0\xFF"
                                    "abcdefghij",
                                    12));
}

TEST(BytesBuilderTest, AppendfFormatsByPrintfRules) {
  BytesBuilder b;
  // 1.005 has no exact double and the nearest one lies just below it, so two decimals give 1.00
  // and not 1.01.
  b.Appendf("msgid:%d, t:%s, between:%.2f, %05X|", 1077, "12:00:00", 1.005, 0x3ed).Appendf("100%%");
  EXPECT_EQ(b.String(), "msgid:1077, t:12:00:00, between:1.00, 003ED|100%");
}

TEST(BytesBuilderTest, AppendfKeepsFormatTextWhenValuesDoNotFit) {
  BytesBuilder b;
  // %d is given a string here. The call neither throws nor drops its output: the format text goes
  // in unchanged, and the chain goes on.
  b.AppendStr("<").Appendf("%d %s", std::string("text"), 5).AppendStr(">");
  EXPECT_EQ(b.String(), "<%d %s>");
}

TEST(BytesBuilderTest, WritesOfItsOwnBytesSurviveGrowth) {
  BytesBuilder b;
  b.WriteString("abc");
  // Each pass doubles the content, 3 bytes to 3 * 64 after six. The source view points into the
  // buffer being grown, so the bytes must be carried over before the old storage is released.
  for (int i = 0; i < 6; ++i) b.Write(b.Buff(0, 0));  // each write may reallocate its source
  EXPECT_EQ(b.Len(), 3u * 64);
  EXPECT_EQ(b.String().substr(0, 9), "abcabcabc");
  const std::string before = b.String();
  // Replaces the last byte with the first four, so source and target share one buffer that also
  // has to grow by three bytes.
  b.Replace(b.Len() - 1, b.Buff(0, 4));
  EXPECT_EQ(b.String(), before.substr(0, before.size() - 1) + "abca");

  BytesBuilder shifted = Filled("abcd");
  // A plain front-to-back copy would read bytes it had just overwritten and give "aaaaa".
  shifted.Replace(1, shifted.Buff(0, 0));  // source and target overlap
  EXPECT_EQ(shifted.String(), "aabcd");

  BytesBuilder s;
  s.WriteString("xyz");
  const std::string text = s.String();
  s.WriteString(std::string_view(reinterpret_cast<const char*>(s.Buff(0, 0).data()), 3));
  EXPECT_EQ(s.String(), text + text);
}

TEST(BytesBuilderTest, ReplaceOverwritesFromIndexAndAppendsTheRest) {
  struct Case {
    std::string_view before;
    std::size_t index;
    std::string_view bytes;
    std::string_view after;
  };
  const Case cases[] = {
      {"abc", 2, "XYZ", "abXYZ"},     // runs past the end
      {"abc", 10, "XY", "abcXY"},     // beyond the end: appended, no gap
      {"abc", 3, "XY", "abcXY"},      // at the end
      {"abcdef", 1, "XY", "aXYdef"},  // entirely inside
      {"abc", 0, "", "abc"},          // nothing to write
      {"", 0, "XY", "XY"},            // empty builder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " @" + std::to_string(c.index) + " " + std::string(c.bytes));
    BytesBuilder b = Filled(c.before);
    b.Replace(c.index, Bytes(c.bytes));
    EXPECT_EQ(b.String(), c.after);
  }
}

TEST(BytesBuilderTest, CheckSizeGrowsWithZerosOnlyWhenShort) {
  struct Case {
    std::size_t len, start, size, want_len;
  };
  // The length needed is start + size. With 5 bytes in use, 4 + 3 = 7 adds two zeros; with 8 in
  // use nothing changes, and the buffer is never shortened.
  const Case cases[] = {{5, 4, 3, 7}, {8, 4, 3, 8}, {7, 4, 3, 7}, {0, 0, 0, 0}, {0, 2, 4, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "len " << c.len << " start " << c.start << " size " << c.size);
    // The old bytes are 0xAA so that they can be told apart from the zeros added behind them.
    BytesBuilder b = Filled(std::string(c.len, '\xAA'));
    b.CheckSize(c.start, c.size);
    std::vector<std::uint8_t> want(c.len, 0xAA);
    want.resize(c.want_len, 0x00);
    EXPECT_EQ(Contents(b), want);
  }
}

TEST(BytesBuilderTest, BuffViewsAreCutToTheBytesInUse) {
  const BytesBuilder b = Filled("abcdef");
  struct Case {
    std::size_t start, count;
    std::string_view want;
  };
  // A count of 0 means up to the end, so {2, 0} gives "cdef". A count that is too large is cut, as
  // in {4, 9}, and a start at or beyond the end gives an empty view instead of a fault.
  const Case cases[] = {{0, 0, "abcdef"}, {2, 0, "cdef"}, {1, 3, "bcd"}, {4, 9, "ef"},
                        {6, 0, ""},       {9, 2, ""},     {5, 1, "f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " count " << c.count);
    const auto view = b.Buff(c.start, c.count);
    EXPECT_EQ(std::string(view.begin(), view.end()), c.want);
  }
}

TEST(BytesBuilderTest, BuffAliasesTheBuffer) {
  BytesBuilder b = Filled("abc");
  const auto view = b.Buff(1, 1);
  // The replacement stays inside the three bytes in use, so the storage need not move and the
  // earlier view shows the new byte.
  b.Replace(1, Bytes("Z"));
  EXPECT_EQ(view[0], 'Z');
}

TEST(BytesBuilderTest, DeleteAndDelete2EndKeepTheReservation) {
  struct Case {
    bool from_front;  // Delete, else Delete2End
    std::size_t n;
    std::string_view want;
  };
  // The two calls read n differently: Delete drops n bytes from the front, while Delete2End keeps
  // the first n and drops the rest. An n beyond the length therefore empties the builder in the
  // first case and changes nothing in the second.
  const Case cases[] = {{true, 3, "def"}, {true, 9, ""},  {true, 6, ""},        {true, 0, "abcdef"},
                        {false, 2, "ab"}, {false, 0, ""}, {false, 6, "abcdef"}, {false, 9, "abcdef"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.from_front ? "Delete " : "Delete2End ") << c.n);
    BytesBuilder b = Filled("abcdef");
    const std::size_t capacity = b.Capacity();
    if (c.from_front) {
      b.Delete(c.n);
    } else {
      b.Delete2End(c.n);
    }
    EXPECT_EQ(b.String(), c.want);
    EXPECT_EQ(b.Len(), c.want.size());
    EXPECT_EQ(b.Capacity(), capacity);
  }
}

TEST(BytesBuilderTest, ResetReleasesBytesAndReservationAndMayBeReused) {
  BytesBuilder b = Filled("abcdef");
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  // Unlike the deleting calls, Reset also gives up the reserved storage, so the next append has to
  // allocate again.
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_TRUE(b.Buff(0, 0).empty());
  b.AppendStr("x");
  EXPECT_EQ(b.String(), "x");
}

TEST(BytesBuilderTest, MoveTransfersTheBytes) {
  BytesBuilder a = Filled("abc");
  BytesBuilder b = std::move(a);
  b.AppendStr("d");
  EXPECT_EQ(b.String(), "abcd");
  BytesBuilder c;
  c = std::move(b);
  EXPECT_EQ(c.String(), "abcd");
}

TEST(BytesBuilderTest, HexStringSeparatesBytesWhereBufToHexStrAlsoTerminates) {
  const std::vector<std::uint8_t> bytes = FromHex("01 AB 0A");
  BytesBuilder b;
  b.Write(std::span(bytes).first(2));
  // HexString puts the separator between bytes, so none follows the last one; BufToHexStr puts it
  // after each byte, the last included.
  EXPECT_EQ(b.HexString(" "), "01 AB");
  EXPECT_EQ(BufToHexStr(std::span(bytes).first(2), 0, " "), "01 AB ");
  // The second argument limits how many bytes are printed. Zero, a negative number or one beyond
  // the length prints them all.
  EXPECT_EQ(BufToHexStr(bytes, 1, " "), "01 ");
  EXPECT_EQ(BufToHexStr(bytes, -3, "-"), "01-AB-0A-");
  EXPECT_EQ(BufToHexStr(bytes, 9, ""), "01AB0A");
  EXPECT_EQ(BufToHexStr({}, 0, " "), "");

  b.Write(std::span(bytes).last(1));
  EXPECT_EQ(b.HexString(""), "01AB0A");
  EXPECT_EQ(b.HexString(", "), "01, AB, 0A");
  EXPECT_EQ(BytesBuilder().HexString(" "), "");
  EXPECT_EQ(Filled("\x7F").HexString(" "), "7F");
}

TEST(BytesBuilderTest, BitWritersPlaceFieldsFromTheirByteOffset) {
  BytesBuilder b;
  // Creates six zero bytes first, since the bit writers do not extend the buffer.
  b.CheckSize(0, 6);
  b.SetBitU8(0, 0, 8, 0xD3);
  // The bit position counts from the byte offset, not from the start of the buffer: offset 1 and
  // position 6 is bit 14, and 19 in ten bits gives 00 13.
  b.SetBitU16(1, 6, 10, 19);     // 6 reserved bits, then the 10-bit length
  b.SetBitU16(3, 0, 12, 1005);   // message number
  // 1005 is 3ED and 2003 is 7D3, so the two 12-bit fields meet in the middle of a byte: 3E D7 D3.
  b.SetBitU32(3, 12, 12, 2003);  // station id, crossing into the next bytes
  EXPECT_EQ(b.HexString(" "), "D3 00 13 3E D7 D3");
  EXPECT_EQ(b.Len(), 6u);

  // The same field addressed by a different byte offset lands on the same bits.
  BytesBuilder c;
  c.CheckSize(0, 6);
  c.SetBitU64(0, 24 + 12, 12, 2003);
  EXPECT_EQ(GetBitU(c.Buff(0, 0), 36, 12), 2003u);
}

TEST(BytesBuilderTest, BitWritersChangeOnlyTheAddressedBits) {
  struct Case {
    const char* name;
    void (*write)(BytesBuilder&);
    std::string_view want;
  };
  // All ten bytes start as FF, so a stray write shows up as a changed bit. In the first case bits
  // 2 to 5 of byte 1 are cleared, 1100 0011, which is C3. Signed writers take the sign bit from
  // the value's sign, so 200 in 8 bits becomes 48.
  const Case cases[] = {
      {"U8 zero in the middle", [](BytesBuilder& b) { b.SetBitU8(1, 2, 4, 0); }, "FF C3 FF FF FF FF FF FF FF FF"},
      {"U64 full width", [](BytesBuilder& b) { b.SetBitU64(1, 4, 64, 0x0123456789ABCDEFull); },
       "FF F0 12 34 56 78 9A BC DE FF"},
      {"U16 keeps only low bits", [](BytesBuilder& b) { b.SetBitU16(0, 0, 4, 0xFFF0); },
       "0F FF FF FF FF FF FF FF FF FF"},
      {"I16 negative", [](BytesBuilder& b) { b.SetBitI16(2, 0, 8, -2); }, "FF FF FE FF FF FF FF FF FF FF"},
      {"I32 positive sign bit clear", [](BytesBuilder& b) { b.SetBitI32(2, 4, 8, 5); },
       "FF FF F0 5F FF FF FF FF FF FF"},
      {"I32 out of range keeps sign", [](BytesBuilder& b) { b.SetBitI32(0, 0, 8, 200); },
       "48 FF FF FF FF FF FF FF FF FF"},
      {"I64 full width", [](BytesBuilder& b) { b.SetBitI64(2, 0, 64, -2); }, "FF FF FF FF FF FF FF FF FF FE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesBuilder b;
    b.Write(FromHex("FF FF FF FF FF FF FF FF FF FF"));
    c.write(b);
    EXPECT_EQ(b.HexString(" "), c.want);
  }
}

TEST(BytesBuilderTest, SignedBitWritersReadBackThroughGetBit) {
  BytesBuilder b;
  b.CheckSize(0, 12);
  // -32 and 31 are the limits of a 6-bit signed field. Multiplied by 1'000'000'007 the values
  // still fit into 38 bits, which reach down to -2^37.
  const std::int64_t values[] = {-1, 0, 1, -32, 31, -5};
  for (const auto v : values) {
    SCOPED_TRACE(v);
    b.SetBitI16(1, 3, 6, static_cast<std::int16_t>(v));
    // Byte offset 1 and position 3 is bit 11 of the whole buffer, and offset 3 with position 5
    // below is bit 29. The two fields do not overlap.
    EXPECT_EQ(GetBitI32(b.Buff(0, 0), 11, 6), v);
    b.SetBitI64(3, 5, 38, v * 1'000'000'007);
    EXPECT_EQ(GetBitI64(b.Buff(0, 0), 29, 38), v * 1'000'000'007);
  }
}

TEST(BytesBuilderTest, BitWritersOutsideTheBytesThrowAndNeverGrow) {
  struct Case {
    std::size_t offset, pos, width;
  };
  // The wrapping cases matter because the wrapped sum can look valid: SIZE_MAX - 3 + 8 gives 4,
  // well inside the 32 bits.
  const Case cases[] = {
      {5, 0, 1},             // offset beyond the length
      {4, 0, 1},             // offset at the length, one bit
      {3, 1, 8},             // field runs one bit past the end
      {0, 0, 33},            // wider than the bytes
      {0, SIZE_MAX - 3, 8},  // pos + width wraps
      {1, SIZE_MAX - 3, 8},  // offset * 8 + pos wraps
      {SIZE_MAX / 4, 0, 1},  // offset * 8 wraps
      {5, 0, 0},             // an offset beyond is refused even without bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " pos " << c.pos << " width " << c.width);
    BytesBuilder b;
    b.Write(FromHex("00 00 00 00"));
    EXPECT_THROW(b.SetBitU64(c.offset, c.pos, c.width, 0), BitRangeError);
    EXPECT_THROW(b.SetBitI64(c.offset, c.pos, c.width, -1), BitRangeError);
    // Only the length is checked after a refused write, not the bytes themselves.
    EXPECT_EQ(b.Len(), 4u);
  }
  BytesBuilder b;
  b.Write(FromHex("00 00 00 00"));
  EXPECT_NO_THROW(b.SetBitU8(4, 0, 0, 1));  // width 0 at the end writes nothing
  EXPECT_NO_THROW(b.SetBitU8(3, 0, 8, 0xAB));
  EXPECT_EQ(b.HexString(""), "000000AB");
}

}  // namespace
}  // namespace rtcmscope::support
