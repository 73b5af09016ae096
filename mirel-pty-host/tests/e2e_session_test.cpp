// A real client on the real socket with a real shell in a real pseudo-terminal.
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "host_fixture.hpp"

namespace mirel::pty_host::test {
namespace {

using mirel::testing::le32;

TEST(HostSession, GreetingIsHelloSessionInfoAndReplay) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  std::vector<Frame> g;
  auto c = h.attach(&g);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].type, 0);
  EXPECT_EQ(g[0].payload, std::string(1, '\x01'));
  EXPECT_EQ(g[1].type, 1);
  EXPECT_EQ(g[2].type, 2);
  // Compact JSON, keys in their fixed order.
  EXPECT_EQ(g[1].payload.find(": "), std::string::npos);
  EXPECT_EQ(g[1].payload.find('\n'), std::string::npos);
  auto j = nlohmann::ordered_json::parse(g[1].payload);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"terminal_id", "workspace_id", "pid", "shell", "cols", "rows", "cwd",
                                            "version", "started_at", "host_instance_id", "caps", "has_theme"}));
  EXPECT_EQ(j["has_theme"], false);

  // A theme set by a client shows in the next attach's session info.
  ASSERT_TRUE(c.send_frame(12, R"({"background":"#000000","foreground":"#ffffff","cursor":"#ffffff"})"));
  ASSERT_TRUE(c.send_frame(6));
  ASSERT_TRUE(c.read_until_type(7));
  std::vector<Frame> g2;
  auto c2 = h.attach(&g2);
  ASSERT_EQ(g2.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(g2[1].payload)["has_theme"], true);
}

TEST(HostSession, InputReachesRealShellsAndOutputComesBack) {
  for (std::string shell : {"/bin/bash", "/bin/dash"}) {
    HostOptions o;
    o.shell = shell;
    if (shell == "/bin/dash") o.shell_args = {"--shell-arg=-i"};
    HostRun h(o);
    ASSERT_TRUE(h.ready()) << shell;
    auto c = h.attach();
    EXPECT_TRUE(HostRun::run_command(c, "echo hello-$((40+2))", "hello-42")) << shell << ": " << c.output();
  }
}

TEST(HostSession, ResizePingAndSnapshot) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  ASSERT_TRUE(c.send_frame(4, std::string("\x78\x00\x28\x00", 4)));  // 120 x 40
  ASSERT_TRUE(c.send_frame(4, std::string("\x10\x00\x10", 3)));      // too short: ignored
  std::this_thread::sleep_for(200ms);                                   // the main loop applies it within a round
  ASSERT_TRUE(HostRun::run_command(c, "echo size=$(stty size)", "END-1"));
  EXPECT_NE(c.output().find("size=40 120"), std::string::npos) << c.output();

  ASSERT_TRUE(c.send_frame(6, "anything"));
  EXPECT_TRUE(c.read_until_type(7));

  ASSERT_TRUE(c.send_frame(9));
  auto snap = c.read_until_type(10);
  ASSERT_TRUE(snap);
  EXPECT_NE(snap->payload.find("size=40 120"), std::string::npos);
}

TEST(HostSession, FramesCoalescedOrSplitAreHandledInOrder) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  // Two input frames in one write.
  std::string two = std::string("\x03") + le32(8) + "echo A''" + std::string("\x03") + le32(5) + "1-ok\n";
  ASSERT_TRUE(c.send_raw(two));
  EXPECT_TRUE(c.wait_for_output("A1-ok"));
  // One frame split byte by byte.
  std::string cmd = "echo B''2-ok\n";
  std::string frame = std::string("\x03") + le32(static_cast<uint32_t>(cmd.size())) + cmd;
  for (char ch : frame) {
    ASSERT_TRUE(c.send_raw(std::string(1, ch)));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(c.wait_for_output("B2-ok"));
  // Types the host only sends are read and ignored.
  for (uint8_t t : {1, 2, 5, 7, 10, 14}) ASSERT_TRUE(c.send_frame(t, "x"));
  EXPECT_TRUE(HostRun::run_command(c, "true", "STILL-3"));
}

TEST(HostSession, MalformedFramesEndOnlyThatConnection) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  struct Case {
    std::string bytes;
    std::string line;
  } cases[] = {
      {std::string("\x03") + le32(4194305),
       "mirel-pty-host: handle_client: oversized inbound frame from client {} (4194305 bytes > 4194304 cap) — "
       "disconnecting (was_current=true)"},
      {std::string("\x0f") + le32(0), "mirel-pty-host: handle_client: protocol error from client {} (was_current=true)"},
      {std::string(1, '\0') + le32(1) + "\x02",
       "mirel-pty-host: handle_client: data-plane protocol version mismatch from client {} (peer=2, host=1) — "
       "disconnecting; close and reopen this terminal to upgrade (was_current=true)"},
  };
  uint64_t id = 0;
  for (const auto& k : cases) {
    ++id;
    auto c = h.attach();
    ASSERT_TRUE(c.send_raw(k.bytes));
    EXPECT_TRUE(c.wait_closed(10s));
    std::string line = k.line;
    line.replace(line.find("{}"), 2, std::to_string(id));
    EXPECT_TRUE(h.proc->wait_for_stderr(line)) << line;
  }
  // The shell lives on and a new client attaches; an empty Hello is ignored.
  auto c = h.attach();
  ASSERT_TRUE(c.send_frame(0));
  EXPECT_TRUE(HostRun::run_command(c, "echo fine", "FINE-4"));
}

TEST(HostSession, FrameOfExactlyTheCapIsAccepted) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  // A SetTheme payload of exactly 4 MiB: not a valid theme, but a valid frame.
  ASSERT_TRUE(c.send_frame(12, std::string(4194304, ' ')));
  EXPECT_TRUE(HostRun::run_command(c, "echo after-big", "BIG-5"));
}

TEST(HostSession, SecondClientEvictsTheFirst) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto first = h.attach();
  ASSERT_TRUE(h.proc->wait_for_stderr("handle_client started for 1"));
  auto second = h.attach();
  EXPECT_TRUE(first.wait_closed(10s));
  EXPECT_TRUE(h.proc->wait_for_stderr("mirel-pty-host: handle_client 1 exited (was_current=false)"));
  EXPECT_TRUE(HostRun::run_command(second, "echo to-second", "SECOND-6"));
}

TEST(HostSession, ClientThatNeverReadsIsEvictedAndTheRingReplays) {
  HostOptions o;
  o.extra_args = {"--scrollback-kb", "64"};
  HostRun h(o);
  ASSERT_TRUE(h.ready());
  ProtocolClient stuck;
  ASSERT_TRUE(stuck.connect(h.socket));
  auto greeting = stuck.read_greeting();
  ASSERT_EQ(greeting.size(), 3u);
  if (greeting[2].payload.find(HostRun::kPrompt) == std::string::npos) {
    ASSERT_TRUE(HostRun::wait_for_screen(stuck, HostRun::kPrompt));
  }
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Flood output, 30 MB: queued output frames absorb what follows up to 64 KiB each, so the
  // 256 frames of the queue hold about 16 MiB before the client is evicted. The client
  // reads nothing more.
  ASSERT_TRUE(stuck.send_input("yes $(printf '%0199d' 0) | head -n 150000; echo FLOOD''-DONE\n"));
  EXPECT_TRUE(h.proc->wait_for_stderr("mirel-pty-host: evicting client 1 — writer queue full or closed (was_current=true)", 60s));
  EXPECT_TRUE(h.proc->running());
  // Attach again once the flood is over (a client attaching mid-flood may itself fall
  // behind): the replay then holds the flood's end, within the ring's 64 KiB.
  ProtocolClient next;
  std::vector<Frame> g;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(next.connect(h.socket));
    g = next.read_greeting();
    ASSERT_EQ(g.size(), 3u);
    if (g[2].payload.find("FLOOD-DONE") != std::string::npos) break;
    next.close();
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(next.connected());
  EXPECT_GT(g[2].payload.size(), 0u);
  EXPECT_LE(g[2].payload.size(), 64u * 1024);
  EXPECT_TRUE(HostRun::run_command(next, "echo alive", "ALIVE-7"));
}

TEST(HostSession, EmptyRingStillDeliversOutput) {
  HostOptions o;
  o.extra_args = {"--scrollback-kb", "0"};
  HostRun h(o);
  ASSERT_TRUE(h.ready());
  std::vector<Frame> g;
  auto c = h.attach(&g);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[2].payload, "");
  EXPECT_TRUE(HostRun::run_command(c, "echo live", "LIVE-8"));
  ASSERT_TRUE(c.send_frame(9));
  auto snap = c.read_until_type(10);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->payload, "");
}

}  // namespace
}  // namespace mirel::pty_host::test
