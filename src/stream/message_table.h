#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "stream/gnss_rtcm_data.h"

namespace rtcmscope::stream {

/// Bits of the smallest body whose message number (DF002, 12 bits) can be read.
inline constexpr int kMessageNumberBits = 12;

/// How a channel decodes a stream, given when the channel is made (NewGnssRtcmChannel) and fixed
/// for its life: two channels of one process may decode differently.
struct ChannelOptions {
  bool rtk1004_lines = true;  ///< 1004 writes its "DecodeRTK1004 ..." lines on the console (off: -quiet 1)
};

/// What the channel does with a message after its decoder. Each number belongs to one family, so
/// the table's lookup gives what trying observations, ephemerides and the other records in turn
/// would; each family dates its records in its own way.
enum class MessageFamily : std::uint8_t {
  kObservation,  ///< MSM and legacy observations: their epoch becomes the channel's time reference
  kEphemeris,    ///< broadcast ephemerides: dated against the latest epoch; a failed decoder is announced
  kRecord,       ///< station, descriptor, system, text, bias and ionosphere records
};

/// A row's decoder: decodes the body `msg` whose message number is at bit `start` into `rec.Data`
/// (the record is put there before its fields are read, so a fault leaves it partly filled) and
/// returns the decoder's own result: the MSM body code, the ephemeris end position (-1: the
/// decoder failed), the station decoders' end position. Leaves `rec.Data` empty when the decoder
/// took no record (its guard fired before it had one). A range fault of the ionosphere decoders
/// is thrown to the caller.
using MessageDecoder = int (*)(std::span<const std::uint8_t> msg, std::size_t start, const ChannelOptions& options,
                               GnssRtcmData& rec);

/// One message number this system decodes, with everything the channel, the short-body check
/// and the tools need to know about it.
struct MessageRow {
  int number;             ///< DF002
  MessageFamily family;   ///< what the channel does after decoding
  int type_id;            ///< GnssRtcmData::TypeId of its records (kType...)
  std::uint8_t sys;       ///< GnssRtcmData::Sys of its records (0: none)
  int fixed_bits;         ///< the fixed part, message number included: a shorter body is short
  MessageDecoder decode;  ///< fills GnssRtcmData::Data
  bool savehex;           ///< the report re-encodes it with -savehex 1 and shows both frames
};

/// Every row, in ascending message number.
std::span<const MessageRow> MessageTable();

/// The row of `number`, or null for a number decoded by the catch-all only.
const MessageRow* FindMessage(int number);

/// Bits of the fixed part of message `number`, message number included: a body shorter than this
/// is counted as short. kMessageNumberBits for the numbers without a row and for those whose
/// decoders handle any length themselves (observations, ephemerides).
int MessageFixedBits(int number);

}  // namespace rtcmscope::stream
