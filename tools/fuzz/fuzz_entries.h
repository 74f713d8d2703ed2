#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rtcmscope::fuzz {

/// The fuzz targets' entry points. Each takes one input of any length and content, runs it through
/// one input surface of the analyzer and checks the properties that surface promises. The result
/// is empty when every property held, else a description of the first one violated. A decoder
/// fault that the code's own guards catch is no violation; a crash or a sanitizer report is a
/// finding of its own.
///
/// The entries are used by the libFuzzer programs (tools/fuzz/fuzzer_main.cc, built once per target) and by the replay
/// test, from one thread at a time. Call PrepareFuzzProcess once before the first of them.

/// Whole streams: the input's first byte picks the report level and options, the second the sizes
/// of the pieces the rest is fed in. Runs channel, re-framing checker, report callback and
/// statistics; checks that the frames found are whole, CRC-valid, in input order and the same
/// whichever pieces the bytes came in, that the re-framing balance stays zero, that the framing
/// work stays within its bound per byte, and the output bound per input byte at the default level.
std::string FuzzStream(std::span<const std::uint8_t> data);

/// One frame: the first two bytes pick a decoded message number, the rest is the message body
/// after the number. The input becomes one CRC-valid frame fed to a channel; checks that it gives
/// exactly one record of that number carrying the frame, then runs it through every report level.
std::string FuzzFrame(std::span<const std::uint8_t> data);

/// Codec round trips: the first byte picks raw MSM4, 1005 or 1033 (and the MSM4 message number),
/// the rest is the body after the number. A body that decodes is encoded and decoded again: the
/// fields must come back the same (1033 texts cut to their longest encodable length).
std::string FuzzCodec(std::span<const std::uint8_t> data);

/// Text parsers: the first byte picks URL escaping round trips, the command-line parsers of every
/// scheme, password masking, the JSON settings of the NTRIP client, GGA sentences, the option set
/// or the NMEA splitter; the rest is their text. Masking builds a password of pieces joined by the
/// separators of the command lines ('/', '@', ':', JSON and escape marks), wraps its command line
/// as the input chooses and checks that no piece shows in the masked line, in the refusal of its
/// creation through the registry or in any line logged while the endpoint is made and dropped.
std::string FuzzText(std::span<const std::uint8_t> data);

/// NTRIP replies as a caster sends them: the first byte picks the caster's reply to a client, its
/// reply to an upload, a chunked body or a Retry-After value (and the version asked), the second
/// the sizes of the pieces the rest comes in. Checks that a reply judged as it comes is judged the
/// same with more bytes, that a reply judged at its end never waits for more, that heads are
/// measured within the bytes and the caster's words carry no control bytes; that a chunked body
/// decodes the same however it is cut, to no more bytes than it has, takes nothing once malformed,
/// and that an upload's chunks decode back to its bytes; that a Retry-After in seconds or as an
/// HTTP date gives the wait it says, never a negative one.
std::string FuzzNtrip(std::span<const std::uint8_t> data);

/// The names of the targets, as their directories under tests/data/fuzz/ and build/fuzz/ are named.
std::vector<std::string> TargetNames();
/// Whether a target's seeds are made from captures (else SeedInputs ignores the capture).
bool SeedsFromCaptures(std::string_view target);
/// The entry point of a target by name; null for an unknown name.
using Entry = std::string (*)(std::span<const std::uint8_t>);
Entry EntryOf(std::string_view target);

/// Process-wide set-up for fuzzing: guard dumps go to a fresh directory under the system's
/// temporary directory (removed at exit), within tight limits; outbound HTTP fetches (track URLs
/// in settings) are pointed at a closed local port so that they fail at once. Idempotent.
void PrepareFuzzProcess();

/// Seed inputs for `target` made from one capture's bytes: stream pieces (with a leading level
/// byte and piece-size byte), one input per frame (frame target: the selector bytes and the body;
/// codec target: for the messages it round-trips), and fixed texts for the text and ntrip targets
/// (which ignore `capture`).
std::vector<std::vector<std::uint8_t>> SeedInputs(std::string_view target, std::span<const std::uint8_t> capture);

}  // namespace rtcmscope::fuzz
