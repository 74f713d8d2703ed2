#pragma once

#include <string>
#include <string_view>

#include <fmt/printf.h>

namespace rtcmscope::log {

/// Formats by printf conventions through fmt, with two additions: %v prints a value in its
/// default text form and %q prints a text in double quotes with escapes. A bad format or a value
/// that does not fit its verb never throws: the offending conversion is written as
/// "%!<verb>(BADFMT)" and the rest of the text is kept.
std::string SafeVsprintf(std::string_view format, fmt::printf_args args);

template <class... Args>
std::string SafeSprintf(std::string_view format, const Args&... args) {
  return SafeVsprintf(format, fmt::make_printf_args(args...));
}

/// The message of a logging call's format and arguments: SafeVsprintf, except that a format that
/// starts with the caption "[%s]" given an empty text starts without it, brackets and all
/// ("[%s]CRC校验失败" with "" gives "CRC校验失败", not "[]CRC校验失败").
std::string FormatLogMessage(std::string_view format, fmt::printf_args args);

template <class... Args>
std::string FormatLogMessagef(std::string_view format, const Args&... args) {
  return FormatLogMessage(format, fmt::make_printf_args(args...));
}

}  // namespace rtcmscope::log
