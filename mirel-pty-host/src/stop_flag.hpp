// The host's stop flag: set once at shutdown; the heartbeat and registration threads
// check it and can sleep on it so they notice it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mirel::pty_host {

class StopFlag {
 public:
  void set() {
    std::lock_guard lk(mu_);
    stopped_.store(true);
    cv_.notify_all();
  }
  bool is_set() const { return stopped_.load(); }
  // Sleeps for `d` or until the flag is set; returns whether it is set.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return stopped_.load(); });
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace mirel::pty_host
