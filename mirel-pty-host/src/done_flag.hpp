// A flag set once and never cleared, that other threads can wait on with a time limit. The
// host's stop flag is one; so are the "reader ended" and "writer ended" signals the host
// waits for at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mirel::pty_host {

class DoneFlag {
 public:
  void set() {
    std::lock_guard lk(mu_);
    set_.store(true);
    cv_.notify_all();
  }
  bool is_set() const { return set_.load(); }
  // Waits up to `timeout` for the flag; returns whether it is set.
  bool wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return set_.load(); });
  }

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace mirel::pty_host
