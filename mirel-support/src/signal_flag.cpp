/*
 * Keeps one atomic flag per signal number, set by a shared handler and polled or cleared by
 * ordinary code. Repeated arrivals before a take merge into one.
 */
#include "mirel/support/signal_flag.hpp"

#include <atomic>
#include <cerrno>

namespace mirel::support {
namespace {

constexpr int kMaxSignal = 65;
std::atomic<bool> g_flags[kMaxSignal];

// Runs in signal context, so it does no more than an atomic store.
void on_signal(int signo) {
  if (signo > 0 && signo < kMaxSignal) g_flags[signo].store(true, std::memory_order_relaxed);
}

}  // namespace

std::expected<void, Error> register_signal_flag(int signo) {
  if (signo <= 0 || signo >= kMaxSignal) return std::unexpected(Error("signal number out of range"));
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // Many interrupted system calls resume by themselves, so a blocked thread may not notice the
  // flag until its call returns.
  sa.sa_flags = SA_RESTART;
  if (sigaction(signo, &sa, nullptr) != 0) return std::unexpected(Error::from_errno("sigaction", errno));
  return {};
}

bool signal_flag_is_set(int signo) {
  return signo > 0 && signo < kMaxSignal && g_flags[signo].load(std::memory_order_relaxed);
}

bool take_signal_flag(int signo) {
  // Reading and clearing in one step means a signal landing in between is not lost.
  return signo > 0 && signo < kMaxSignal && g_flags[signo].exchange(false, std::memory_order_relaxed);
}

}  // namespace mirel::support
