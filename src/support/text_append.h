#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rtcmscope::support {

/// Numbers and bytes appended to a text as printf writes them, without parsing a format: the
/// report texts are made of a few fixed conversions repeated millions of times.

/// printf("%*.*f", width, precision, x): the value correctly rounded (ties to even on the exact
/// binary value, as printf), a '-' for every negative value and negative zero, right-aligned in
/// `width` (a wider number is not cut). `precision` 0 to 9; NaN, infinities, larger precisions and
/// magnitudes of 2^52 and more take the general (slower) path with the same result.
void AppendFixed(std::string& out, double x, int precision, int width = 0);

/// printf("%13.3f "): the observation value field.
void AppendFixed3Field(std::string& out, double x);

/// printf("%*d", width, v) / printf("%*u", width, v).
void AppendInt(std::string& out, std::int64_t v, int width = 0);
void AppendUint(std::string& out, std::uint64_t v, int width = 0);

/// Two upper-case hexadecimal digits per byte, each pair followed by `separator`.
void AppendHex(std::string& out, std::span<const std::uint8_t> bytes, std::string_view separator);

}  // namespace rtcmscope::support
