// The two channels between the runner's threads: the pumps report their end on one, the
// waiter hands over the job's wait result on the other. A report that nobody waits for
// any longer is simply kept and dropped with the channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>

#include "mirel/support/error.hpp"

namespace mirel::job_runner::runner {

class PumpReports {
 public:
  explicit PumpReports(int pumps) : remaining_(pumps) {}

  void report_end() {
    std::lock_guard lock(mutex_);
    --remaining_;
    cv_.notify_all();
  }
  // True when every pump ended before `deadline`.
  bool wait_all(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int remaining_;
};

// How the job's leader ended.
struct WaitResult {
  enum class Kind { Exited, Killed, Other };
  Kind kind = Kind::Other;
  int value = 0;  // the exit code or the signal
};

class WaitChannel {
 public:
  using Message = std::expected<WaitResult, mirel::support::Error>;
  enum class Poll { Result, Gone, Timeout };

  void send(Message m) {
    std::lock_guard lock(mutex_);
    message_ = std::move(m);
    cv_.notify_all();
  }
  void sender_gone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    cv_.notify_all();
  }
  // Waits up to `timeout` for the result; `out` receives it when there is one.
  Poll wait(std::chrono::milliseconds timeout, std::optional<Message>& out) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return message_.has_value() || gone_; });
    if (message_) {
      out = std::move(message_);
      message_.reset();
      return Poll::Result;
    }
    return gone_ ? Poll::Gone : Poll::Timeout;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Message> message_;
  bool gone_ = false;
};

}  // namespace mirel::job_runner::runner
