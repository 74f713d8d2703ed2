#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace rtcmscope::rtcm {

/// Bytes of one frame that keep their storage alive: a frame handed out by the assembler shares
/// the assembler's buffer, which the assembler never writes again once it has been shared.
class FrameBytes {
 public:
  FrameBytes() = default;
  FrameBytes(std::shared_ptr<const std::uint8_t[]> storage, std::size_t size)
      : storage_(std::move(storage)), size_(size) {}
  /// A copy of `bytes` in storage of its own.
  static FrameBytes Copy(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> span() const { return {storage_.get(), size_}; }
  const std::uint8_t* data() const { return storage_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::vector<std::uint8_t> ToVector() const { return {data(), data() + size_}; }

 private:
  std::shared_ptr<const std::uint8_t[]> storage_;
  std::size_t size_ = 0;
};

}  // namespace rtcmscope::rtcm
