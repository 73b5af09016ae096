// A fake agent for registration tests: a Unix socket server that reads the host's JSON
// lines and answers as a scenario says. Also a listener run by another user, for the
// host's peer check.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirel::pty_host::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline int listen_unix(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One accepted connection as a scenario sees it.
class AgentConnection {
 public:
  AgentConnection(int fd, int wake_fd, std::function<void(std::string)> on_line)
      : fd_(fd), wake_fd_(wake_fd), on_line_(std::move(on_line)) {}

  // The next line (without its newline); nothing on end of stream, after `timeout`, or
  // when the agent is being torn down.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 60s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        on_line_(line);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (left <= 0 || ::poll(p, 2, static_cast<int>(left)) <= 0 || (p[1].revents & POLLIN)) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool write(const std::string& text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  ucred peer() const {
    ucred c{};
    socklen_t len = sizeof c;
    ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &c, &len);
    return c;
  }

 private:
  int fd_;
  int wake_fd_;
  std::string buf_;
  std::function<void(std::string)> on_line_;
};

// Serves connections one at a time with `scenario`; the connection closes when it returns.
// Every line received and every connection's time are recorded.
class FakeAgent {
 public:
  using Scenario = std::function<void(AgentConnection&)>;

  FakeAgent(std::string path, Scenario scenario) : path_(std::move(path)), scenario_(std::move(scenario)) {
    listen_fd_ = listen_unix(path_);
    (void)!::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAgent() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) ::close(fd);
  }
  bool listening() const { return listen_fd_ >= 0; }

  struct Seen {
    std::vector<std::string> lines;
    std::vector<Clock::time_point> connections;
    std::vector<pid_t> peer_pids;
    size_t closed = 0;  // connections that ended
  };
  Seen seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Waits until `pred(seen)` holds.
  bool wait_for(const std::function<bool(const Seen&)>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(seen_); });
  }
  bool wait_lines(size_t n, std::chrono::milliseconds timeout) {
    return wait_for([n](const Seen& s) { return s.lines.size() >= n; }, timeout);
  }
  bool wait_connections(size_t n, std::chrono::milliseconds timeout) {
    return wait_for([n](const Seen& s) { return s.connections.size() >= n; }, timeout);
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      AgentConnection conn(fd, wake_[0], [this](std::string line) {
        std::lock_guard lk(mu_);
        seen_.lines.push_back(std::move(line));
        cv_.notify_all();
      });
      {
        std::lock_guard lk(mu_);
        seen_.connections.push_back(Clock::now());
        seen_.peer_pids.push_back(conn.peer().pid);
        cv_.notify_all();
      }
      scenario_(conn);
      ::close(fd);
      std::lock_guard lk(mu_);
      ++seen_.closed;
      cv_.notify_all();
    }
  }
  std::string path_;
  Scenario scenario_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;
  std::thread thread_;
};

// A listener served by another user (nobody): it accepts connections and reports through a
// pipe one "C" per connection and every byte it receives. Needs root; `started()` is false
// otherwise. The socket is made in `dir`, which is opened up for that user.
class ForeignListener {
 public:
  static constexpr uid_t kNobody = 65534;

  ForeignListener(const std::filesystem::path& dir, const std::string& name) {
    path_ = (dir / name).string();
    if (::getuid() != 0) return;
    ::chmod(dir.c_str(), 0777);
    int report[2], ready[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(ready[0]);
      // Only async-signal-safe calls from here on.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::_exit(1);
      }
      (void)!::write(ready[1], "R", 1);
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        (void)!::write(report[1], "C", 1);
        char buf[512];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(report[1], buf, static_cast<size_t>(n));
        ::close(c);
      }
    }
    ::close(report[1]);
    ::close(ready[1]);
    report_ = report[0];
    char r = 0;
    started_ = pid_ > 0 && ::read(ready[0], &r, 1) == 1;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
    ::unlink(path_.c_str());
  }
  bool started() const { return started_; }
  const std::string& path() const { return path_; }

  // What the listener has reported so far: "C" per connection, then the bytes it received.
  std::string reported(std::chrono::milliseconds wait) {
    std::string out;
    for (;;) {
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
      char buf[512];
      ssize_t n = ::read(report_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      wait = 50ms;
    }
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  int report_ = -1;
  bool started_ = false;
};

}  // namespace mirel::pty_host::test
