#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "gnss/ionosphere.h"
#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_msm.h"
#include "gnss/station.h"
#include "gnss/station_messages.h"
#include "rtcm/frame_bytes.h"
#include "support/time_value.h"

namespace rtcmscope::stream {

/// The decoded record a classified message carries. Each decoder adds its record type here.
/// Observations (TypeId 2) are held as shared_ptr<gnss::RtcmMsm>: the record owns a lock for its
/// observation assembly and is not copyable; receivers may share it beyond the delivery.
/// Ephemerides (TypeId 1) are held as shared_ptr<gnss::RtcmEph>, ionosphere parameters (TypeId 3)
/// as one of the four ionosphere records, station and descriptor messages as their own records.
using GnssRecordData = std::variant<std::monostate, std::shared_ptr<gnss::RtcmMsm>, std::shared_ptr<gnss::GnssStation>,
                                    std::shared_ptr<gnss::Gnss1033Rec>, std::shared_ptr<gnss::RtcmEph>,
                                    std::shared_ptr<gnss::Gnss31Bds>, std::shared_ptr<gnss::Gnss32Bds>,
                                    std::shared_ptr<gnss::IgmasIonos>, std::shared_ptr<gnss::IgmasGalileoIonos>,
                                    std::shared_ptr<gnss::Gnss1007Rec>, std::shared_ptr<gnss::Gnss1013Rec>,
                                    std::shared_ptr<gnss::Gnss1029Rec>, std::shared_ptr<gnss::Gnss1230Rec>>;

/// Kinds of classified messages (GnssRtcmData::TypeId).
inline constexpr int kTypeOther = 0;
inline constexpr int kTypeEphemeris = 1;
inline constexpr int kTypeObservation = 2;
inline constexpr int kTypeIonosphere = 3;
inline constexpr int kTypeStation = 5;     ///< 1005, 1006
inline constexpr int kTypeDescriptor = 9;  ///< 1033, 1007, 1008
inline constexpr int kTypeSystem = 10;     ///< 1013 system parameters
inline constexpr int kTypeText = 11;       ///< 1029 text
inline constexpr int kTypeGloBias = 12;    ///< 1230 GLONASS code-phase biases

/// One classified message. A new record per frame; whoever receives it may keep it.
struct GnssRtcmData {
  int MsgId = 0;             ///< DF002, the first 12 bits of the message
  int TypeId = kTypeOther;   ///< kind of message (kType...)
  std::uint8_t Sys = 0;      ///< satellite system of ephemerides, observations and ionosphere records
  GnssRecordData Data;       ///< the decoded record, or std::monostate
  support::Time RtcmTime;    ///< the channel's time reference when the record was delivered
  bool StreamDated = false;  ///< RtcmTime is dated from a reference time or the stream, not the clock
  support::Time RefUtc;      ///< never set by this system
  rtcm::FrameBytes RawBuf;   ///< the whole frame, preamble to last CRC byte
};

/// An empty record.
inline std::shared_ptr<GnssRtcmData> NewGnssRtcmData() { return std::make_shared<GnssRtcmData>(); }

/// The decoded record of type T that `data` holds, or null (also when it holds a null pointer).
template <class T>
T* RecordOf(const GnssRecordData& data) {
  const auto* p = std::get_if<std::shared_ptr<T>>(&data);
  return p != nullptr ? p->get() : nullptr;
}

/// An overload set of lambdas, for VisitRecord: `Overloaded{[](gnss::RtcmMsm& m) {...}, ...}`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

/// Calls `visitor` with the decoded record `data` holds, as `T&`; not at all for std::monostate
/// or a null pointer. Every record type must have an overload (a `const auto&` one may take the
/// rest), so a record type added to GnssRecordData is a decision for every visitor.
template <class Visitor>
void VisitRecord(const GnssRecordData& data, Visitor&& visitor) {
  std::visit(
      [&](const auto& held) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
          if (held) visitor(*held);
        }
      },
      data);
}

}  // namespace rtcmscope::stream
