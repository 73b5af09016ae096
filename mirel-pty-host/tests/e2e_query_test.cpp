// Terminal queries end to end: programs in a real shell on the real host ask their terminal
// and read the host's replies; a client's SetTheme reaches them as colour replies and as a
// colour-scheme report; and with the PTY input stalled, replies are dropped while client
// input waits its turn.
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "host_fixture.hpp"

namespace mirel::pty_host::test {
namespace {

// A program that asks its terminal switches to raw input first, as interactive programs do,
// and back after: the host turns echo off around each reply it writes, which would undo a
// mode switch made at the same instant (by `read -s -d` itself) and leave the reply unread.
std::string asking(const std::string& command) {
  return "stty -echo -icanon min 1 time 0; " + command + "; stty icanon echo";
}

TEST(HostQueries, ProgramReadsTheDeviceAttributesReply) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  // The reply ends with "c", which read takes as its delimiter; the ESC is cut off.
  ASSERT_TRUE(HostRun::run_command(
      c, asking(R"(printf '\033[c'; IFS= read -rs -d c -t 10 a; printf 'GOT:%s:END\n' "${a#?}")"), "DA-DONE", 30s))
      << c.output();
  EXPECT_NE(c.output().find("GOT:[?62;22:END"), std::string::npos) << c.output();

  ASSERT_TRUE(HostRun::run_command(
      c, asking(R"(printf '\033[>q\033[5n'; IFS= read -rs -d n -t 10 v; printf 'VER:%s:END\n' "${v//$'\e'/}")"), "VER-DONE",
      30s))
      << c.output();
  EXPECT_NE(c.output().find("VER:P>|Mirel 0.3.317\\[0:END"), std::string::npos) << c.output();
}

TEST(HostQueries, ThemeRepliesAndColourSchemeReport) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto c = h.attach();

  // A payload that does not parse is reported and changes nothing.
  ASSERT_TRUE(c.send_frame(12, "{\"background\":"));
  ASSERT_TRUE(h.proc->wait_for_stderr("mirel-pty-host: handle_client: unparseable SetTheme payload from client 1: "));

  // Dark first, while no program asked for reports: the scheme is only recorded.
  ASSERT_TRUE(c.send_frame(12, R"({"background":"#1e1e2e","foreground":"#cdd6f4","cursor":"#f5e0dc"})"));
  ASSERT_TRUE(HostRun::run_command(
      c, asking(R"(printf '\033]11;?\033\\'; IFS= read -rs -d '\' -t 10 b; printf 'BG:%s:END\n' "${b//$'\e'/}")"), "BG1-DONE",
      30s))
      << c.output();
  EXPECT_NE(c.output().find("BG:]11;rgb:1e1e/1e1e/2e2e:END"), std::string::npos) << c.output();

  // A program switches colour-scheme reports on (the device-attributes reply tells it the
  // host has seen the switch), then waits for a report.
  ASSERT_TRUE(c.send_input(
      asking(
          R"(printf '\033[?2031h\033[c'; IFS= read -rs -d c -t 10 a; echo AR''MED; IFS= read -rs -d n -t 60 s; printf 'SCHEME:%s:END\n' "${s#?}")") +
      "; echo SCH''DONE\n"));
  ASSERT_TRUE(c.wait_for_output("ARMED", 30s)) << c.output();
  ASSERT_TRUE(c.send_frame(12, R"({"background":"#fafafa","foreground":"#101010","cursor":"#202020"})"));
  ASSERT_TRUE(c.wait_for_output("SCHDONE", 30s)) << c.output();
  EXPECT_NE(c.output().find("SCHEME:[?997;2:END"), std::string::npos) << c.output();

  // Colour replies follow the theme now held.
  ASSERT_TRUE(HostRun::run_command(
      c, asking(R"(printf '\033]11;?\a'; IFS= read -rs -d $'\a' -t 10 b; printf 'BG:%s:END\n' "${b//$'\e'/}")"), "BG2-DONE",
      30s))
      << c.output();
  EXPECT_NE(c.output().find("BG:]11;rgb:fafa/fafa/fafa:END"), std::string::npos) << c.output();
}

// The shell stops reading its input while a client floods it: the PTY writer's queue
// fills, query replies are dropped with a line, and the client's input waits and is
// delivered whole once the shell reads again.
TEST(HostQueries, FullWriterQueueDropsRepliesButNotInput) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  constexpr int kLines = 240;
  ASSERT_TRUE(c.send_input(
      "stty -echo; echo FLOOD''-READY; while [ ! -e stop ]; do printf '\\033[c'; sleep 0.2; done; "
      "printf 'LINES:%s:\\n' \"$(sed '/END$/q' | wc -l)\"; stty echo; echo FLOOD''-DONE\n"));
  ASSERT_TRUE(c.wait_for_output("FLOOD-READY", 30s)) << c.output();

  // 240 frames of one 2 KiB line each, then "END": far more than the terminal's input
  // buffers and the 64 queued buffers hold. Sent from a thread, since the sends block.
  const int fd = c.fd();
  std::atomic<bool> sent{false};
  std::thread flooder([&] {
    const std::string line = std::string(2047, 'x') + "\n";
    std::string frame = std::string(1, '\x03') + mirel::testing::le32(static_cast<uint32_t>(line.size())) + line;
    for (int i = 0; i < kLines; ++i) {
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return;
    }
    const std::string end = std::string(1, '\x03') + mirel::testing::le32(4) + "END\n";
    sent = ::send(fd, end.data(), end.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(end.size());
  });

  auto dropped = h.proc->wait_for_stderr("mirel-pty-host: dropped terminal-query reply (pty-writer queue full)", 60s);
  EXPECT_TRUE(dropped);
  { std::ofstream(h.dir() / "stop") << ""; }
  const bool done = c.wait_for_output("FLOOD-DONE", 90s);
  if (!done) ::shutdown(fd, SHUT_RDWR);  // unblocks the flooder
  flooder.join();
  ASSERT_TRUE(done) << c.output().substr(c.output().size() > 2000 ? c.output().size() - 2000 : 0);
  EXPECT_TRUE(sent);
  // Every line arrived, "END" with them: nothing of the input was dropped.
  EXPECT_NE(c.output().find("LINES:" + std::to_string(kLines + 1) + ":"), std::string::npos) << c.output();
}

}  // namespace
}  // namespace mirel::pty_host::test
