// The output masker: every byte of shell output passes through it before it reaches the
// scrollback or a client, so that known secrets and their encoded forms are replaced.
//
// Clients send secret masks (SetSecretMasks); the masker keeps every distinct mask it has
// been given and rebuilds its scrubber from all of them. Output that could be the start of
// a secret is held back until the next chunk shows otherwise, or until a flusher thread
// releases it after a quiet period. When masking cannot be done (more masks than the cap,
// or the scrubber could not be built) all output is replaced by a withheld marker.
//
// Lock order: the masker's lock is taken first and held while `emit` runs, so released
// output reaches the scrollback and the client in stream order. A new scrubber is built
// under a separate build lock, outside the masker's lock, and only swapped in under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "masker_payload.hpp"
#include "mirel/secret_scrub/stream.hpp"
#include "mirel/support/error.hpp"
#include "mirel/support/wiping.hpp"
#include "protocol.hpp"

namespace mirel::pty_host {

// Where released output goes: the shared state's emit_output.
using OutputSink = std::function<void(std::span<const uint8_t>)>;

class OutputMasker : public std::enable_shared_from_this<OutputMasker> {
 public:
  // Above this many masks no scrubber is built and all output is withheld.
  static constexpr size_t kMaskCap = 1024;
  // Held-back output is released after this long without a new chunk.
  static constexpr std::chrono::milliseconds kQuietPeriod{50};

  static std::shared_ptr<OutputMasker> create(std::chrono::milliseconds quiet = kQuietPeriod);

  // Runs one chunk of PTY output through the masker and hands what may be shown to `emit`,
  // under the masker's lock so released runs keep their order.
  void feed(std::span<const uint8_t> chunk, const OutputSink& emit);

  // Releases everything still held back (the host calls this when the shell has ended).
  void flush(const OutputSink& emit);

  // Starts the thread "secret-mask-flush" running flush_loop.
  std::expected<std::thread, support::Error> spawn_flusher(OutputSink emit);

  // Releases held-back output once it has been quiet for the quiet period. Runs until
  // stop_flusher is called (the host never does; the thread ends with the process).
  void flush_loop(const OutputSink& emit);
  void stop_flusher();

  // Handles one SetSecretMasks payload; returns the SecretMasksStatus reply frame, or
  // nothing when the payload could not be parsed. The payload is wiped at once.
  std::optional<EncodedFrame> apply_frame(support::WipingBytes payload, uint64_t client_id);

  // For tests: masks held and whether output is being withheld.
  size_t mask_count();
  bool withholding();

  explicit OutputMasker(std::chrono::milliseconds quiet);

 private:
  struct HeldMask {
    support::WipingBytes name;
    support::WipingBytes value;
  };

  // Merges received masks and rebuilds the scrubber; returns (masks held, withholding).
  // Takes the build lock, and the state lock only to merge and to swap the scrubber in.
  std::pair<size_t, bool> add(std::vector<ReceivedMask> received);
  // Masking failed mid-way (allocation failure): nothing held may be shown, so the held
  // bytes are dropped and the chunk's place is taken by the withheld marker.
  void fail_closed(const OutputSink& emit);
  void note_pending();

  const std::chrono::milliseconds quiet_;
  const std::shared_ptr<const secret_scrub::Scrubber> withholding_scrubber_;
  std::mutex build_mu_;  // serialises scrubber builds; taken before mu_, never inside it
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  secret_scrub::StreamScrubber stream_;
  std::vector<HeldMask> masks_;
  std::optional<std::chrono::steady_clock::time_point> pending_since_;
  bool stop_ = false;
};

}  // namespace mirel::pty_host
