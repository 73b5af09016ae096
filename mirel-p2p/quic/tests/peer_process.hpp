// The test peer program as a child process: its standard input for commands, its output
// lines read with a deadline, its standard error kept for inspection.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>

#include "mirel/p2p/types.hpp"

extern char** environ;

namespace mirel::p2p::qtest {

class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next output line that starts with `prefix` (earlier lines are kept in lines()).
  // Once the output has ended no line can come: the wait then lasts its time all the same,
  // so a caller reading in a loop of short waits does not spin on a dead child.
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (next_ < lines_.size()) {
        const std::string& l = lines_[next_++];
        if (l.rfind(prefix, 0) == 0) return l;
      }
      auto left = deadline - std::chrono::steady_clock::now();
      if (out_ended_) {
        if (left > left.zero()) std::this_thread::sleep_for(left);
        return std::nullopt;
      }
      // Rounded up to whole milliseconds: under one left still waits, and with none left what
      // is already in the pipe is still read, so a peer writing many lines never fills it.
      auto wait = left > left.zero() ? std::chrono::ceil<std::chrono::milliseconds>(left) : std::chrono::milliseconds(0);
      switch (read_more(out_, out_buf_, wait)) {
        case Read::Data: split(); break;
        case Read::End: out_ended_ = true; break;
        case Read::None:
          if (left <= left.zero()) return std::nullopt;
          break;
      }
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

  void send(const std::string& line) { (void)!::write(in_, (line + "\n").data(), line.size() + 1); }

  // Waits for the exit (closing standard input first); the exit status, or -1.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        while (read_more(out_, out_buf_, std::chrono::milliseconds(0)) == Read::Data) split();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }
  std::string stderr_text() {
    std::string s;
    while (read_more(err_, s, std::chrono::milliseconds(0)) == Read::Data) {
    }
    return s;
  }

 private:
  enum class Read { Data, None, End };  // bytes appended; nothing within the time; end of output
  static Read read_more(int fd, std::string& buf, std::chrono::milliseconds timeout) {
    if (fd < 0) return Read::End;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Read::None;
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n < 0) return errno == EINTR || errno == EAGAIN ? Read::None : Read::End;
    if (n == 0) return Read::End;
    buf.append(tmp, static_cast<size_t>(n));
    return Read::Data;
  }
  void split() {
    size_t nl;
    while ((nl = out_buf_.find('\n')) != std::string::npos) {
      lines_.push_back(out_buf_.substr(0, nl));
      out_buf_.erase(0, nl + 1);
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  bool out_ended_ = false;
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

// What a test peer's "ready" line says: its node id and its address.
struct Ready {
  PublicKey node;
  asio::ip::udp::endpoint addr;
};

inline std::optional<Ready> ready_of(PeerProcess& p) {
  auto line = p.wait_line("ready ");
  if (!line) return std::nullopt;
  auto sp1 = line->find(' '), sp2 = line->find(' ', sp1 + 1);
  auto key = PublicKey::parse(line->substr(sp1 + 1, sp2 - sp1 - 1));
  std::string addr = line->substr(sp2 + 1);
  auto colon = addr.rfind(':');
  if (!key) return std::nullopt;
  return Ready{*key, asio::ip::udp::endpoint(asio::ip::make_address(addr.substr(0, colon)),
                                             static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))))};
}

// A channel frame: 32-bit little-endian length, then the bytes.
inline Bytes frame(std::string_view text) {
  Bytes b(4 + text.size());
  uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  std::memcpy(b.data() + 4, text.data(), text.size());
  return b;
}

}  // namespace mirel::p2p::qtest
