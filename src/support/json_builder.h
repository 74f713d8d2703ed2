#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/bytes_builder.h"
#include "support/time_value.h"

namespace rtcmscope::support {

/// Types that describe themselves as text through a String() method.
template <class T>
concept SelfDescribing = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

/// One value of a JSON member: null, boolean, integer, floating point, time, text, or a text
/// shown in quotes as it is (for values that describe themselves).
class JSONValue {
 public:
  /// A description, written between double quotes without escaping.
  struct Quoted {
    std::string text;
  };
  using Variant = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, Time, std::string, Quoted>;

  JSONValue(std::nullptr_t) : v_(nullptr) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  requires std::same_as<T, bool> JSONValue(T v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  template <std::signed_integral T>
  JSONValue(T v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT(google-explicit-constructor)
  template <std::unsigned_integral T>
  // NOLINTNEXTLINE(google-explicit-constructor)
  requires(!std::same_as<T, bool>) JSONValue(T v) : v_(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point T>
  JSONValue(T v) : v_(static_cast<double>(v)) {}         // NOLINT(google-explicit-constructor)
  JSONValue(const Time& v) : v_(v) {}                    // NOLINT(google-explicit-constructor)
  JSONValue(std::string v) : v_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
  JSONValue(std::string_view v) : v_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  JSONValue(const char* v) : v_(std::string(v)) {}       // NOLINT(google-explicit-constructor)
  JSONValue(Quoted v) : v_(std::move(v)) {}              // NOLINT(google-explicit-constructor)
  template <class T>
  // NOLINTNEXTLINE(google-explicit-constructor)
  requires(SelfDescribing<T> && !std::convertible_to<const T&, std::string_view>) JSONValue(const T& v)
      : v_(Quoted{std::string(v.String())}) {}

  const Variant& value() const { return v_; }
  /// The text when this value is a text (not a description), otherwise null.
  const std::string* text() const { return std::get_if<std::string>(&v_); }

 private:
  Variant v_;
};

/// The JSON text of a value: null, true/false, decimal integers, floating point with six decimals
/// (1.5 gives 1.500000), a time as "YYYY-MM-DD hh:mm:ss" in its own zone (the zero time gives ""),
/// a text in double quotes escaped by EscapeJsonStrSimple, a description in double quotes as it is.
std::string ToJSONValString(const JSONValue& value);

/// Escapes backspace, tab, line feed, form feed, carriage return, double quote and backslash.
/// The text is decoded as UTF-8: other characters (other control characters too) pass unchanged,
/// and each byte that does not start a valid sequence becomes U+FFFD.
std::string EscapeJsonStrSimple(std::string_view text);

/// Writes one JSON object as text, member by member. Keys are written as given (not escaped).
/// Not copyable, like the BytesBuilder that holds its text.
class JSONBuilder {
 public:
  JSONBuilder& ObjectBegin();
  JSONBuilder& ObjectEnd();
  /// Appends the "," between two members.
  JSONBuilder& Spliter();
  /// Appends "key": followed by the JSON text of `value`.
  JSONBuilder& Add(std::string_view key, const JSONValue& value);
  /// Appends key/value pairs from an alternating list, "," between the pairs it writes (not
  /// before the first: a caller that has already written a member calls Spliter first). Pairs
  /// whose key is not a text are skipped. An odd count is a programming fault: throws
  /// std::logic_error("kv Pairs 长度必须是双数") before anything is written.
  JSONBuilder& AddValues(std::span<const JSONValue> kv);
  JSONBuilder& AddValues(std::initializer_list<JSONValue> kv) {
    return AddValues(std::span<const JSONValue>(kv.begin(), kv.size()));
  }

  std::string String() const { return sb_.String(); }
  /// The bytes written so far.
  const BytesBuilder& Builder() const { return sb_; }
  /// Forgets the text written so far.
  void Reset() { sb_.Reset(); }

 private:
  BytesBuilder sb_;
};

}  // namespace rtcmscope::support
