// The two threads on the master side of the pseudo-terminal: the single PTY writer, fed
// through a bounded queue, and the PTY reader, which passes the shell's output to the
// masker and the query responder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "bounded_channel.hpp"
#include "control_frames.hpp"
#include "done_flag.hpp"
#include "mirel/support/wiping.hpp"
#include "fd_io.hpp"

namespace mirel::pty_host {

class Shared;
class InitialCommand;

inline constexpr size_t kPtyQueueBuffers = 64;
inline constexpr size_t kPtyReadChunk = 8192;
// Client input is queued in pieces of at most this size, so the queue's bound of 64
// buffers is a bound in bytes (4 MiB), whatever the size of the frames clients send.
inline constexpr size_t kPtyInputPiece = 64 * 1024;

// Client input can hold typed passwords: PTY buffers are wiped when released.
using PtyBuffer = support::WipingBytes;
using PtyQueue = BoundedChannel<PtyBuffer>;

// The master side's writer, shared between the writer thread and the inline fallback.
struct SharedPtyWriter {
  std::mutex mu;
  UniqueFd writer;
  int master_fd = -1;  // the terminal whose echo the guard may suspend; -1 when unknown
};

// The one way to write into the pseudo-terminal.
class PtyWriteHandle {
 public:
  // With `direct`, input may be written on the sender's own thread while the writer
  // thread is idle (see send_input).
  explicit PtyWriteHandle(PtyQueue::Sender queue, std::shared_ptr<SharedPtyWriter> direct = nullptr)
      : target_(QueueTarget{std::move(queue), std::move(direct)}) {}
  explicit PtyWriteHandle(std::shared_ptr<SharedPtyWriter> inline_writer) : target_(std::move(inline_writer)) {}

  // Hands over one buffer, waiting for room; dropped silently once the writer has ended.
  void send_blocking(PtyBuffer bytes);
  // Never blocks; false (the bytes dropped) when the queue is full or the writer has ended.
  bool try_send(PtyBuffer bytes);

  // Client input: handed over in pieces of at most kPtyInputPiece bytes, each waiting for
  // room. When nothing is queued and the writer thread is idle, a piece is written at once
  // on this thread (a keystroke then reaches the shell without a thread hop); the channel
  // stays claimed meanwhile, so writes keep the order in which they were handed over.
  void send_input(std::span<const uint8_t> bytes);

 private:
  struct QueueTarget {
    PtyQueue::Sender queue;
    std::shared_ptr<SharedPtyWriter> direct;
  };
  std::variant<QueueTarget, std::shared_ptr<SharedPtyWriter>> target_;
};

// Starts "pty-writer"; falls back to inline writes when the thread cannot start.
PtyWriteHandle spawn_pty_writer(UniqueFd writer, int master_fd);

// Lets shutdown stop a reader that is blocked waiting for output (closing the master does
// not wake a blocked reader on Linux), and lets the host wait for the reader to end.
class ReaderControl : public DoneFlag {
 public:
  ReaderControl();
  int wake_fd() const { return wake_.get(); }
  void wake();
  bool woken() const { return woken_.load(std::memory_order_relaxed); }

 private:
  UniqueFd wake_;
  std::atomic<bool> woken_{false};
};

struct PtyReaderArgs {
  UniqueFd master_reader;
  std::shared_ptr<Shared> shared;
  PtyWriteHandle pty;
  std::shared_ptr<ThemeSlot> theme;
  std::shared_ptr<InitialCommand> initial_command;  // null when there is none
  std::shared_ptr<ReaderControl> control;
};

// The reader thread's body.
void pty_reader_loop(PtyReaderArgs args);

}  // namespace mirel::pty_host
