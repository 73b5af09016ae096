// Starts the real mirel-pty-host in a private directory for end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirel/testing/host_process.hpp"
#include "mirel/testing/protocol_client.hpp"
#include "mirel/testing/temp_dir.hpp"

namespace mirel::pty_host::test {

namespace fs = std::filesystem;
using mirel::testing::Frame;
using mirel::testing::Process;
using mirel::testing::ProcessOptions;
using mirel::testing::ProtocolClient;
using mirel::testing::TempDir;
using namespace std::chrono_literals;

inline const char* host_binary() { return MIREL_PTY_HOST_BIN; }

struct HostOptions {
  std::string shell = "/bin/bash";
  // Defaults give a quiet, predictable bash: no rc files, a fixed prompt.
  std::vector<std::string> shell_args = {"--shell-arg=--norc", "--shell-arg=--noprofile", "--shell-arg=-i"};
  std::vector<std::string> extra_args;
  std::map<std::string, std::optional<std::string>> env;
  // When set, the host runs under this address-space limit (in bytes), as `ulimit -v` would.
  std::optional<uint64_t> address_space_limit;
};

class HostRun {
 public:
  explicit HostRun(HostOptions o = {}, const fs::path& dir = {}) {
    base_ = dir.empty() ? tmp_.path() : dir;
    socket = base_ / "s.sock";
    pid_file = base_ / "t1.pid";
    metadata = base_ / "t1.json";
    heartbeat = base_ / "t1.heartbeat";
    std::vector<std::string> args = {"--id",       "t1",  "--workspace",  "w1",     "--socket", socket.string(),
                                     "--pid-file", pid_file.string(), "--metadata-file", metadata.string(),
                                     "--shell",    o.shell, "--cwd", base_.string()};
    args.insert(args.end(), o.shell_args.begin(), o.shell_args.end());
    args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
    std::map<std::string, std::optional<std::string>> env = {
        {"PS1", "$ "},
        // No agent: registration attempts go to a socket that does not exist.
        {"MIREL_PTY_REGISTRATION_SOCKET", (base_ / "no-agent.sock").string()},
        {"MIREL_PTY_HOST_LIFELINE_FD", std::nullopt},
        {"MIREL_FIRST_PROMPT", std::nullopt},
        {"MIREL_PTY_STARTUP_TIMEOUT_SECS", "60"},
        {"__MIREL_BASH_RCFILE", std::nullopt},
    };
    for (auto& [k, v] : o.env) env[k] = v;
    std::string program = host_binary();
    if (o.address_space_limit) {
      args.insert(args.begin(), {"--as=" + std::to_string(*o.address_space_limit), "--", program});
      program = "/usr/bin/prlimit";
    }
    proc = std::make_unique<Process>(ProcessOptions{program, args, base_, env, false});
  }

  // Waits for the readiness sentinel.
  bool ready() { return mirel::testing::wait_for_file(pid_file, 15s); }

  // Connects and reads the greeting (Hello, SessionInfo, ScrollbackReplay), then waits for
  // the shell's prompt: input typed before the shell has set up its terminal can be lost.
  ProtocolClient attach(std::vector<Frame>* greeting = nullptr) {
    ProtocolClient c;
    EXPECT_TRUE(c.connect(socket));
    auto g = c.read_greeting();
    EXPECT_EQ(g.size(), 3u);
    if (g.size() == 3 && g[2].payload.find(kPrompt) == std::string::npos) {
      EXPECT_TRUE(wait_for_screen(c, kPrompt, 15s, true)) << "no prompt: " << c.output();
    }
    if (greeting) *greeting = g;
    return c;
  }

  // Waits until `pattern` has shown in the live output or in the scrollback. Output released
  // while a client's handshake runs reaches only the scrollback, so a prompt printed in that
  // moment is found through a snapshot request.
  // With `nudge`, an empty line is typed each round, for a prompt lost where no scrollback
  // keeps it.
  static bool wait_for_screen(ProtocolClient& c, const std::string& pattern, std::chrono::milliseconds timeout = 15s,
                              bool nudge = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (c.wait_for_output(pattern, 500ms)) return true;
      if (!c.send_frame(9)) return false;
      auto snap = c.read_until_type(10, 5s);
      if (snap && snap->payload.find(pattern) != std::string::npos) return true;
      if (nudge && !c.send_input("\n")) return false;
    }
    return false;
  }

  static constexpr const char* kPrompt = "$ ";

  // Types `command` and waits for a marker printed after it, so the output of the command
  // is in `c.output()` when this returns.
  static bool run_command(ProtocolClient& c, const std::string& command, const std::string& marker,
                          std::chrono::milliseconds timeout = 15s) {
    if (!c.send_input(command + "; echo " + marker.substr(0, 1) + "''" + marker.substr(1) + "\n")) return false;
    return c.wait_for_output(marker, timeout);
  }

  const fs::path& dir() const { return base_; }

  TempDir tmp_;
  fs::path base_, socket, pid_file, metadata, heartbeat;
  std::unique_ptr<Process> proc;
};

}  // namespace mirel::pty_host::test
