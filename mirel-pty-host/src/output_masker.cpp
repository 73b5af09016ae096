#include "output_masker.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "mirel/support/diag.hpp"
#include "mirel/support/thread.hpp"

namespace mirel::pty_host {

using secret_scrub::Scrubber;
using support::WipingBytes;

namespace {

bool same_bytes(const WipingBytes& a, const WipingBytes& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::span<const uint8_t> marker_bytes() {
  return {reinterpret_cast<const uint8_t*>(secret_scrub::kWithheldMarker.data()), secret_scrub::kWithheldMarker.size()};
}

}  // namespace

OutputMasker::OutputMasker(std::chrono::milliseconds quiet)
    : quiet_(quiet), withholding_scrubber_(Scrubber::withholding()), stream_(Scrubber::pass_through()) {}

std::shared_ptr<OutputMasker> OutputMasker::create(std::chrono::milliseconds quiet) {
  return std::make_shared<OutputMasker>(quiet);
}

void OutputMasker::fail_closed(const OutputSink& emit) {
  secret_scrub::StreamScrubber fresh(stream_.scrubber());
  std::swap(stream_, fresh);  // the old stream's buffer is wiped as `fresh` goes
  pending_since_.reset();
  emit(marker_bytes());
}

void OutputMasker::note_pending() {
  if (stream_.pending() == 0) {
    pending_since_.reset();
    return;
  }
  pending_since_ = std::chrono::steady_clock::now();
  cv_.notify_one();
}

void OutputMasker::feed(std::span<const uint8_t> chunk, const OutputSink& emit) {
  std::lock_guard lk(mu_);  // masker first; emit takes scrollback, then client slot
  // Nothing to mask and nothing held: the chunk is the output, without a copy.
  const auto& scrubber = *stream_.scrubber();
  if (!scrubber.active() && !scrubber.is_withholding() && stream_.buffered() == 0) {
    if (!chunk.empty()) emit(chunk);
    pending_since_.reset();
    return;
  }
  try {
    WipingBytes out;
    out.reserve(chunk.size());
    stream_.push(chunk, out);
    if (!out.empty()) emit(out);
  } catch (const std::bad_alloc&) {
    fail_closed(emit);
    return;
  }
  note_pending();
}

void OutputMasker::flush(const OutputSink& emit) {
  std::lock_guard lk(mu_);
  try {
    WipingBytes out;
    stream_.flush(out);
    pending_since_.reset();
    if (!out.empty()) emit(out);
  } catch (const std::bad_alloc&) {
    fail_closed(emit);
  }
}

std::expected<std::thread, support::Error> OutputMasker::spawn_flusher(OutputSink emit) {
  // The thread shares the masker: it lives as long as the host does.
  return support::spawn_thread("secret-mask-flush",
                               [self = shared_from_this(), emit = std::move(emit)] { self->flush_loop(emit); });
}

void OutputMasker::stop_flusher() {
  std::lock_guard lk(mu_);
  stop_ = true;
  cv_.notify_all();
}

void OutputMasker::flush_loop(const OutputSink& emit) {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (!pending_since_) {
      cv_.wait(lk);
      continue;
    }
    // A feed meanwhile moves pending_since, so the quiet period counts from the last one.
    auto deadline = *pending_since_ + quiet_;
    if (std::chrono::steady_clock::now() < deadline) {
      cv_.wait_until(lk, deadline);
      continue;
    }
    // Release everything, but keep the possible start of a secret as context so that the
    // rest of it is still replaced when it arrives.
    try {
      WipingBytes out;
      stream_.flush_keep_context(out);
      pending_since_.reset();
      if (!out.empty()) emit(out);
    } catch (const std::bad_alloc&) {
      fail_closed(emit);
    }
  }
}

std::pair<size_t, bool> OutputMasker::add(std::vector<ReceivedMask> received) {
  // One set is built at a time (lock order: build lock, then the state lock), so two
  // clients' frames cannot install their scrubbers out of order, and at most one scrubber
  // is being built beside the one in use.
  std::lock_guard build(build_mu_);
  std::vector<secret_scrub::Mask> views;
  bool within_cap = false;
  {
    std::lock_guard lk(mu_);
    try {
      for (auto& m : received) {
        bool known = std::any_of(masks_.begin(), masks_.end(), [&](const HeldMask& h) {
          return same_bytes(h.name, m.name) && same_bytes(h.value, m.value);
        });
        if (known) continue;  // the received copy is wiped when `received` goes
        masks_.push_back({std::move(m.name), std::move(m.value)});
      }
      // Views into the held buffers stay valid while the state lock is dropped: only this
      // function changes the list, under the build lock, and masks are never removed.
      within_cap = masks_.size() <= kMaskCap;
      if (within_cap) {
        views.reserve(masks_.size());
        for (const auto& h : masks_) views.push_back({h.name, h.value});
      }
    } catch (const std::bad_alloc&) {
      stream_.set_scrubber(withholding_scrubber_);
      return {masks_.size(), true};
    }
  }

  // The build runs outside the state lock, so output keeps flowing through the current
  // scrubber meanwhile; the new one is swapped in below.
  std::shared_ptr<const Scrubber> next = withholding_scrubber_;
  if (within_cap) {
    if (auto built = Scrubber::create(views)) next = std::move(*built);
  }

  std::lock_guard lk(mu_);
  // Every parsed frame installs a scrubber, so held output is judged by the new one.
  stream_.set_scrubber(next);
  return {masks_.size(), next->is_withholding()};
}

std::optional<EncodedFrame> OutputMasker::apply_frame(WipingBytes payload, uint64_t client_id) {
  std::expected<SecretMasksPayload, PayloadError> parsed;
  bool out_of_memory = false;
  try {
    parsed = parse_secret_masks(payload);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  // The payload is wiped before anything is done with the result.
  support::wipe(payload.data(), payload.capacity());
  WipingBytes().swap(payload);

  if (out_of_memory) {
    // The masks could not be taken in, so output that may carry them cannot be masked:
    // withhold, as when a scrubber cannot be built. The next frame that builds ends it.
    {
      std::lock_guard lk(mu_);
      stream_.set_scrubber(withholding_scrubber_);
    }
    support::diag("mirel-pty-host: client {}: secret masking set couldn't be built: withholding all output", client_id);
    return std::nullopt;
  }

  if (!parsed) {
    // Only the class: the parser's own text could quote a secret.
    support::diag("mirel-pty-host: client {}: unparseable SetSecretMasks payload ({} error)", client_id,
                  payload_error_class(parsed.error()));
    if (parsed.error() == PayloadError::ValueTooLong) {
      support::diag("mirel-pty-host: client {}: a secret mask value may hold at most {} bytes", client_id,
                    kMaxMaskValue);
    }
    return std::nullopt;
  }

  auto [held, withholding] = add(std::move(parsed->masks));
  if (withholding) {
    support::diag("mirel-pty-host: client {}: secret masking set couldn't be built: withholding all output", client_id);
  }
  std::string reply = fmt::format(R"({{"seq":{},"masks":{},"withholding":{}}})", parsed->seq, held, withholding);
  return encode_frame(FrameType::SecretMasksStatus,
                      {reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
}

size_t OutputMasker::mask_count() {
  std::lock_guard lk(mu_);
  return masks_.size();
}

bool OutputMasker::withholding() {
  std::lock_guard lk(mu_);
  return stream_.scrubber()->is_withholding();
}

}  // namespace mirel::pty_host
