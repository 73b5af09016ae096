// The output masker: every byte of shell output passes through it before it reaches the
// scrollback or a client, so that known secrets can be replaced.
//
// This is the pass-through form: no masks are ever installed and output is released
// unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "mirel/support/error.hpp"
#include "mirel/support/wiping.hpp"
#include "protocol.hpp"

namespace mirel::pty_host {

// Where released output goes: the shared state's emit_output.
using OutputSink = std::function<void(std::span<const uint8_t>)>;

class OutputMasker {
 public:
  static std::shared_ptr<OutputMasker> create();

  // Runs one chunk of PTY output through the masker and hands what may be shown to `emit`,
  // under the masker's lock so released runs keep their order.
  void feed(std::span<const uint8_t> chunk, const OutputSink& emit);

  // Releases everything still held back (the host calls this when the shell has ended).
  void flush(const OutputSink& emit);

  // Starts the thread that releases held-back output after a quiet period.
  std::expected<std::thread, support::Error> spawn_flusher(OutputSink emit);

  // Handles one SetSecretMasks payload; returns the reply frame, or nothing when the
  // payload could not be parsed.
  std::optional<EncodedFrame> apply_frame(support::WipingBytes payload, uint64_t client_id);

 private:
  std::mutex mu_;
};

}  // namespace mirel::pty_host
