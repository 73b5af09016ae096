#include "output_masker.hpp"

namespace mirel::pty_host {

std::shared_ptr<OutputMasker> OutputMasker::create() { return std::make_shared<OutputMasker>(); }

void OutputMasker::feed(std::span<const uint8_t> chunk, const OutputSink& emit) {
  std::lock_guard lk(mu_);
  if (!chunk.empty()) emit(chunk);
}

void OutputMasker::flush(const OutputSink&) {}

std::expected<std::thread, support::Error> OutputMasker::spawn_flusher(OutputSink) {
  return std::thread([] {});
}

std::optional<EncodedFrame> OutputMasker::apply_frame(support::WipingBytes, uint64_t) { return std::nullopt; }

}  // namespace mirel::pty_host
