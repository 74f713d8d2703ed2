/*
 * Grows, overwrites, cuts and renders one byte vector that all the operations share. Text is
 * viewed as bytes and goes through Write, so the appenders share its protection against a source
 * lying in the buffer itself; Replace makes the same check on its own. Growth may move the
 * storage, which ends any view from Buff. The bit writers never grow it, so CheckSize has to run
 * before them.
 */
#include "support/bytes_builder.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

#include "support/bit_fields.h"
#include "support/hex_text.h"

namespace rtcmscope::support {

namespace {

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// A source inside the buffer's reservation would be invalidated by the growth it causes, so such
// writes go through a copy.
bool BytesBuilder::Aliases(std::span<const std::uint8_t> bytes) const {
  if (bytes.empty() || buf_.capacity() == 0) return false;
  // std::less orders pointers to unrelated objects, where a plain < gives no specified result.
  const std::less<const std::uint8_t*> less;
  const std::uint8_t* begin = buf_.data();
  const std::uint8_t* end = begin + buf_.capacity();
  return !less(bytes.data(), begin) && less(bytes.data(), end);
}

int BytesBuilder::Write(std::span<const std::uint8_t> bytes) {
  if (Aliases(bytes)) {
    const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    buf_.insert(buf_.end(), copy.begin(), copy.end());
  } else {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  return static_cast<int>(bytes.size());
}

int BytesBuilder::WriteString(std::string_view text) { return Write(AsBytes(text)); }

BytesBuilder& BytesBuilder::AppendStr(std::string_view text) {
  Write(AsBytes(text));
  return *this;
}

BytesBuilder& BytesBuilder::AppendStrs(std::span<const std::string> texts) {
  for (const auto& text : texts) AppendStr(text);
  return *this;
}

BytesBuilder& BytesBuilder::AppendVf(std::string_view format, fmt::printf_args args) {
  std::string text;
  try {
    // The text is complete before anything is appended, so a failed format leaves no partial
    // output in the buffer.
    text = fmt::vsprintf(fmt::string_view(format.data(), format.size()), args);
  } catch (const fmt::format_error&) {
    // A format that does not fit its values is a caller's slip; keep the text rather than lose it.
    return AppendStr(format);
  }
  return AppendStr(text);
}

BytesBuilder& BytesBuilder::Replace(std::size_t index, std::span<const std::uint8_t> bytes) {
  if (Aliases(bytes)) {
    const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    // Recurses once at most: the copy has storage of its own, so it no longer aliases.
    return Replace(index, copy);
  }
  if (index >= buf_.size()) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // With 10 bytes held, index 8 and 5 new bytes, fit is 2: two overwrite bytes 8 and 9, three are
  // appended, and the length becomes 13.
  const std::size_t fit = std::min(bytes.size(), buf_.size() - index);
  std::copy_n(bytes.begin(), fit, buf_.begin() + static_cast<std::ptrdiff_t>(index));
  buf_.insert(buf_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(fit), bytes.end());
  return *this;
}

void BytesBuilder::CheckSize(std::size_t start, std::size_t size) {
  // Compared by subtraction, since start + size could wrap to a small number and pass as already
  // large enough.
  if (size > std::numeric_limits<std::size_t>::max() - start) {
    throw std::length_error("BytesBuilder::CheckSize: start + size overflows");
  }
  if (buf_.size() < start + size) buf_.resize(start + size, 0);
}

std::span<const std::uint8_t> BytesBuilder::Buff(std::size_t start, std::size_t count) const {
  const std::span<const std::uint8_t> all(buf_);
  if (start >= all.size()) return {};
  const std::size_t left = all.size() - start;
  return all.subspan(start, count == 0 ? left : std::min(count, left));
}

void BytesBuilder::Delete(std::size_t count) {
  if (count >= buf_.size()) {
    buf_.clear();
    return;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(count));
}

void BytesBuilder::Delete2End(std::size_t index) {
  // Without the test, resize would grow a shorter buffer with zeros.
  if (index < buf_.size()) buf_.resize(index);
}

std::string BytesBuilder::HexString(std::string_view separator) const {
  std::string text = BufToHexStr(buf_, 0, separator);
  // The separator also follows the last byte, so it is cut here; empty text has none, and the
  // subtraction would wrap.
  if (!text.empty()) text.resize(text.size() - separator.size());
  return text;
}

// Swapping with a temporary frees the storage, whereas clear would keep the capacity.
void BytesBuilder::Reset() { std::vector<std::uint8_t>().swap(buf_); }

void BytesBuilder::ThrowBitRangeAt(std::size_t bit, std::size_t width) const {
  throw BitRangeError(bit, width, buf_.size());
}

}  // namespace rtcmscope::support
