// The received, not yet read bytes of one stream, appended into contiguous chunks.
//
// A peer decides how its data is cut into STREAM frames; one heap block per frame would let
// a flood of one-byte frames cost tens of bytes of bookkeeping per byte. Appending into
// fixed chunks bounds the overhead: every chunk but the first and the last is full, so what
// is allocated never exceeds the buffered bytes by more than three chunks (one is kept
// spare for reuse), and the buffered bytes never exceed the stream's flow-control window.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>

namespace mirel::p2p::quic::detail {

class RecvBuffer {
 public:
  static constexpr std::size_t kChunk = 16 * 1024;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void append(const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
      if (chunks_.empty() || back_used_ == kChunk) {
        chunks_.push_back(spare_ ? std::move(spare_) : std::make_unique<std::uint8_t[]>(kChunk));
        back_used_ = 0;
      }
      std::size_t n = std::min(len, kChunk - back_used_);
      std::memcpy(chunks_.back().get() + back_used_, data, n);
      back_used_ += n;
      data += n;
      len -= n;
      size_ += n;
    }
  }

  // Moves up to out.size() bytes into `out`; returns how many.
  std::size_t read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size() && size_ > 0) {
      std::size_t end = chunks_.size() == 1 ? back_used_ : kChunk;
      std::size_t n = std::min(out.size() - done, end - front_off_);
      std::memcpy(out.data() + done, chunks_.front().get() + front_off_, n);
      done += n;
      front_off_ += n;
      size_ -= n;
      if (front_off_ == end) pop_front();
    }
    return done;
  }

  void clear() {
    chunks_.clear();
    spare_.reset();
    front_off_ = back_used_ = size_ = 0;
  }

  // Bytes allocated for data, spare chunk included.
  std::size_t allocated() const { return (chunks_.size() + (spare_ ? 1 : 0)) * kChunk; }

 private:
  void pop_front() {
    spare_ = std::move(chunks_.front());
    chunks_.pop_front();
    front_off_ = 0;
    if (chunks_.empty()) back_used_ = 0;
  }

  std::deque<std::unique_ptr<std::uint8_t[]>> chunks_;
  std::unique_ptr<std::uint8_t[]> spare_;
  std::size_t front_off_ = 0;  // read offset in the first chunk
  std::size_t back_used_ = 0;  // bytes written in the last chunk
  std::size_t size_ = 0;
};

}  // namespace mirel::p2p::quic::detail
