// A flag that a thread sets once when it has ended, and that others can wait on with a
// time limit (the host waits for its reader and for a client's writer this way).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mirel::pty_host {

class DoneFlag {
 public:
  void mark_finished() {
    std::lock_guard lk(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  bool finished() const {
    std::lock_guard lk(mu_);
    return finished_;
  }
  // True when the flag was set within `timeout`.
  bool wait_finished(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return finished_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
};

}  // namespace mirel::pty_host
