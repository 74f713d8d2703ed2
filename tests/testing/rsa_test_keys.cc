/*
 * Makes an RSA key pair by running openssl through the shell and returns it as a PEM path plus
 * Base64 and escaped Base64 text. One command chain writes the PEM and two DER files, then two
 * more commands print the DER files as Base64. Both failure paths report a test failure and return
 * with bits still 0.
 */
#include "testing/rsa_test_keys.h"

#include <gtest/gtest.h>

#include <string_view>

#include "testing/child_process.h"

namespace rtcmscope::testing {

namespace {

// Query-form escaping of Base64 text, written here rather than taken from the endpoint library so
// that the tests do not check the endpoints' unescaping against itself.
std::string EscapeBase64(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // These are the three Base64 characters with a special meaning in a URL, so "a+b/c=" becomes
    // "a%2Bb%2Fc%3D".
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

RsaTestKeys MakeRsaTestKeys(int bits, const std::filesystem::path& dir) {
  RsaTestKeys keys;
  const std::string stem = (dir / ("rsa" + std::to_string(bits))).string();
  keys.private_pem = stem + ".pem";
  // The && chain stops at the first failing step, so the status covers all three. Each step sends
  // stderr to stdout, which puts openssl's message into the failure text.
  const std::string gen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " +
                          keys.private_pem.string() + " 2>&1 && openssl pkey -in " + keys.private_pem.string() +
                          " -pubout -outform DER -out " + stem + ".pub.der 2>&1 && openssl rsa -in " +
                          keys.private_pem.string() + " -traditional -outform DER -out " + stem + ".pkcs1.der 2>&1";
  const auto made = RunCommand(gen);
  if (made.status != 0) {
    ADD_FAILURE() << "openssl could not make a " << bits << "-bit key: " << made.out;
    return keys;
  }
  // With -A the Base64 comes out as a single line; without it, line breaks inside the text would
  // survive Trimmed, which only strips the end.
  const auto pub = RunCommand("openssl base64 -A -in " + stem + ".pub.der");
  const auto pri = RunCommand("openssl base64 -A -in " + stem + ".pkcs1.der");
  if (pub.status != 0 || pri.status != 0) {
    ADD_FAILURE() << "openssl base64 failed: " << pub.out << pri.out;
    return keys;
  }
  // Set only once every command has succeeded, so a nonzero value means the text fields are
  // filled.
  keys.bits = bits;
  keys.public_base64 = Trimmed(pub.out);
  keys.private_base64 = Trimmed(pri.out);
  keys.public_escaped = EscapeBase64(keys.public_base64);
  keys.private_escaped = EscapeBase64(keys.private_base64);
  return keys;
}

}  // namespace rtcmscope::testing
