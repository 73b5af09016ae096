// The echo guard: which inputs count as terminal reports, and on a real pseudo-terminal,
// that reports are not echoed while a program's own echo and mode choices are kept.
#include "input_report_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace mirel::pty_host {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(TerminalReports, Recognised) {
  const std::vector<std::string> reports = {
      "\x1b[12;40R",
      "\x1b[?12;40R",
      "\x1b[?62;22c",
      "\x1b[>1;10;0c",
      "\x1b[0n",
      "\x1b[?997;2n",
      "\x1b[8;24;80t",
      "\x1b[?1u",
      "\x1b[?1;2;3S",
      "\x1b[?2004;1$y",
      "\x1b]11;rgb:1e1e/1e1e/2e2e\x07",
      "\x1b]4;1;rgb:0000/0000/0000\x1b\\",
      "\x1b]10;\x1b\\",
      "\x1bP0+r\x1b\\",
      "\x1bP>|Mirel 0.3.317\x1b\\",
      "\x1bP1\x07x\x1b\\",  // BEL inside a DCS report
      "\x1b[12;40R\x1b]11;rgb:1e1e/1e1e/2e2e\x07",
      "\x1b[0n\x1b[0n\x1bP0+r\x1b\\",
  };
  for (const auto& r : reports) EXPECT_TRUE(consists_of_terminal_reports(bytes(r))) << r.substr(1);
}

TEST(TerminalReports, NotReports) {
  const std::vector<std::string> others = {
      "",
      "a",
      "\x1b",
      "\x1b[0n\x1b",        // a lone ESC at the end
      "\x1b[12;40Ra",       // a character after the report
      "x\x1b[0n",           // a character before it
      "\x1b[A",             // a cursor key
      "\x1b[1;5A",          // a modified cursor key
      "\x1b[12R",           // position without ";"
      "\x1b[;R",            // position without a digit
      "\x1b[c",             // attributes without a marker
      "\x1b[=1c",           // the "=" marker is not an attributes reply
      "\x1b[n",             // status without a digit
      "\x1b[?8;24;80t",     // window report with a marker
      "\x1b[8t",            // window report without ";"
      "\x1b[1u",            // without the marker
      "\x1b[?2004;1y",      // mode report without "$"
      "\x1b[?2004;1$ y",    // "$" not the last intermediate
      "\x1b[200~",          // bracketed paste
      "\x1b]13;rgb:0/0/0\x07",
      "\x1b]1;x\x07",
      "\x1b]11;rgb:0/0/0",  // unterminated
      "\x1b]11;a\x1bx",     // ESC not followed by "\"
      "\x1bP0+r",           // unterminated DCS
      "\x1bP0+r\x1bx",
      "\x1bOA",             // an application-mode cursor key
  };
  for (const auto& o : others) EXPECT_FALSE(consists_of_terminal_reports(bytes(o))) << o;
}

// A pseudo-terminal pair in the default (canonical, echoing) mode; the guard writes to a
// duplicate of the master, as the PTY writer does.
class GuardPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    writer_ = ::fcntl(master_, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(writer_, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    t.c_lflag |= ECHO | ICANON;
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
  }
  void TearDown() override {
    ::close(writer_);
    ::close(master_);
    ::close(slave_);
  }

  // Everything the terminal sends back (its echo) within `wait`.
  std::string echoed(std::chrono::milliseconds wait) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // What the program on the slave side reads once a line end has been typed.
  std::string program_reads() {
    const std::string nl = "\n";
    EXPECT_EQ(::write(master_, nl.data(), 1), 1);
    pollfd p{slave_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return "<nothing>";
    char buf[256];
    ssize_t n = ::read(slave_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<nothing>";
  }

  tcflag_t lflags() {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t.c_lflag;
  }

  // A generous pause: the line discipline takes input in asynchronously, and the test must
  // not depend on the machine's load.
  const std::function<void()> settle_ = [] { std::this_thread::sleep_for(200ms); };
  int master_ = -1, slave_ = -1, writer_ = -1;
};

TEST_F(GuardPty, ReportsAreNotEchoedAndEchoComesBack) {
  const std::string report = "\x1b[12;40R\x1b]11;rgb:1e1e/1e1e/2e2e\x07";
  ASSERT_TRUE(write_input_echo_safe(writer_, master_, bytes(report), settle_));
  EXPECT_EQ(echoed(300ms), "");
  EXPECT_NE(lflags() & ECHO, 0u);
  EXPECT_EQ(program_reads(), report + "\n");
}

TEST_F(GuardPty, OrdinaryInputIsEchoed) {
  ASSERT_TRUE(write_input_echo_safe(writer_, master_, bytes("ab\x1b[0n\n"), settle_));
  EXPECT_NE(echoed(2s).find("ab"), std::string::npos);
}

TEST_F(GuardPty, UnknownTerminalWritesPlainly) {
  ASSERT_TRUE(write_input_echo_safe(writer_, -1, bytes("\x1b[0n"), settle_));
  EXPECT_NE(echoed(2s).find("[0n"), std::string::npos);
}

TEST_F(GuardPty, EchoSwitchedOffByTheProgramInThePauseStaysOff) {
  const std::function<void()> password_prompt = [&] {
    termios t{};
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;  // what a password prompt might set beside it
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
    settle_();
  };
  ASSERT_TRUE(write_input_echo_safe(writer_, master_, bytes("\x1b[0n"), password_prompt));
  EXPECT_EQ(lflags() & ECHO, 0u);
  EXPECT_EQ(echoed(300ms), "");
}

TEST_F(GuardPty, RawModeEnteredInThePauseIsKept) {
  const std::function<void()> go_raw = [&] {
    termios t{};
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
    settle_();
  };
  ASSERT_TRUE(write_input_echo_safe(writer_, master_, bytes("\x1b[0n"), go_raw));
  EXPECT_EQ(lflags() & (ECHO | ICANON), 0u);
}

TEST_F(GuardPty, EchoAlreadyOffIsLeftAlone) {
  termios t{};
  ASSERT_EQ(::tcgetattr(slave_, &t), 0);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
  bool paused = false;
  ASSERT_TRUE(write_input_echo_safe(writer_, master_, bytes("\x1b[0n"), [&] { paused = true; }));
  EXPECT_FALSE(paused);
  EXPECT_EQ(lflags() & ECHO, 0u);
}

// A program in non-canonical mode with echo on gets its echo back once the reports are in.
TEST_F(GuardPty, NonCanonicalEchoIsRestoredWhenNothingChanged) {
  termios t{};
  ASSERT_EQ(::tcgetattr(slave_, &t), 0);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
  ASSERT_TRUE(write_input_echo_safe(writer_, master_, bytes("\x1b[?62;22c"), settle_));
  EXPECT_EQ(echoed(300ms), "");
  EXPECT_NE(lflags() & ECHO, 0u);
}

TEST_F(GuardPty, WriteErrorsAreReturned) {
  int closed = ::dup(writer_);
  ::close(closed);
  EXPECT_FALSE(write_input_echo_safe(closed, master_, bytes("\x1b[0n"), settle_));
  EXPECT_FALSE(write_input_echo_safe(closed, master_, bytes("abc")));
  EXPECT_TRUE(write_input_echo_safe(closed, master_, {}));  // nothing to write
  EXPECT_NE(lflags() & ECHO, 0u);
}

}  // namespace
}  // namespace mirel::pty_host
