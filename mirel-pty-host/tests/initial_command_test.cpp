// The initial command: quoting for each shell, the delivery framing, readiness, and
// exactly-once delivery, with a counting fake PTY writer.
#include "initial_command.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "pty_io.hpp"

namespace mirel::pty_host {
namespace {

using namespace std::chrono_literals;
using initial_command::PreparedCommand;

// Each row fixes the exact text for one shell and command. Inside the single quotes of the
// POSIX-style shells a quote must be closed, escaped and reopened, so don't becomes don'\''t. Fish
// reads a backslash as an escape even within single quotes, so there a\b becomes a\\b. Tabs,
// newlines and carriage returns stay raw inside the quotes, which keeps a two-line command one
// argument of eval.
TEST(InitialCommandPrepare, QuotesForEachShell) {
  struct Case {
    const char* shell;
    const char* command;
    const char* text;
    // False means the text must equal the command byte for byte; typed_bytes also uses this to
    // decide whether paste framing is allowed.
    bool wrapped;
  } cases[] = {
      {"/bin/zsh", "echo hi!", "builtin eval 'echo hi!'", true},
      {"sh", "echo don't!", R"(command eval 'echo don'\''t!')", true},
      {"/usr/bin/fish", R"(echo a\b!)", R"(builtin eval 'echo a\\b!')", true},
      {"/bin/tcsh", "echo hi!", "echo hi!", false},
      {"zsh", "ls", "ls", false},
      {"/bin/bash", "echo hi!", "builtin eval 'echo hi!'", true},
      {"/usr/local/bin/bash-5.2", "a\tb", "builtin eval 'a\tb'", true},
      {"/opt/zsh-5.9", "x^y", "builtin eval 'x^y'", true},
      {"/bin/dash", "printf 'a'\necho \"it's\"", "command eval 'printf '\\''a'\\''\necho \"it'\\''s\"'", true},
      {"ksh", "a\rb", "command eval 'a\rb'", true},
      {"ksh93", "a!", "command eval 'a!'", true},
      {"mksh", "a!", "a!", false},            // not a shell we quote for
      {"fish-3.6", R"(a\b)", R"(builtin eval 'a\\b')", true},  // a backslash alone wraps for fish
      {"/bin/bash", R"(a\b)", R"(a\b)", false},                // but not for others
      {"/bin/bash", "", "", false},
  };
  for (const auto& c : cases) {
    PreparedCommand p = initial_command::prepare(c.shell, c.command);
    EXPECT_EQ(p.text, c.text) << c.shell << " " << c.command;
    EXPECT_EQ(p.wrapped, c.wrapped) << c.shell << " " << c.command;
    // Preparing never assumes paste support; the flag stays false until the shell's own output
    // switches it on.
    EXPECT_FALSE(p.bracketed->load());
  }
}

TEST(InitialCommandPrepare, FramesAPasteOnlyForAWrappedCommandAfterTheShellAskedForIt) {
  PreparedCommand wrapped = initial_command::prepare("zsh", "echo hi!");
  EXPECT_EQ(initial_command::typed_bytes(wrapped), "builtin eval 'echo hi!'\r");
  // The flag is changed after prepare, so this passes only if typed_bytes looks at it when called.
  // The reader can thus learn of paste mode long after the command was prepared.
  wrapped.bracketed->store(true);
  // The carriage return comes after the end-of-paste marker: inside the paste it would be text to
  // edit, not the Enter that runs the command.
  EXPECT_EQ(initial_command::typed_bytes(wrapped), "\x1b[200~builtin eval 'echo hi!'\x1b[201~\r");
  PreparedCommand plain = initial_command::prepare("zsh", "ls");
  plain.bracketed->store(true);
  EXPECT_EQ(initial_command::typed_bytes(plain), "ls\r");
}

// A PTY write handle whose queue the test reads: every buffer the command typed.
struct FakePty {
  FakePty() {
    auto [tx, rx] = PtyQueue::make(1024);
    // The handle takes over the sending end, so it can only be built here, once the queue exists;
    // hence the optional.
    handle.emplace(std::move(tx));
    queue = std::move(rx);
  }
  std::vector<std::string> typed() {
    // Each call drains the queue, so a result holds only what was typed since the previous call.
    // An empty one therefore proves that the steps in between typed nothing.
    std::vector<std::string> out;
    while (auto b = queue.try_recv()) out.emplace_back(b->begin(), b->end());
    return out;
  }
  std::optional<PtyWriteHandle> handle;
  PtyQueue::Receiver queue;
};

// A view, not a copy: the text must outlive the call that uses it. A temporary string passed
// inline lasts until the end of that full expression, which is enough.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(InitialCommandDelivery, APasteSwitchBeforeAnyClientWaitsForTheAttach) {
  FakePty pty;
  bool current = false;
  // The callback reads `current` by reference, so the test can make a client current later. The
  // 60s delay keeps the timed path out of play, leaving the paste switch as the only trigger.
  auto cmd = InitialCommand::prepare("/bin/zsh", "echo hi!", [&] { return current; }, 60s);
  cmd->on_output(bytes("\x1b[?2004h% "), *pty.handle);
  EXPECT_TRUE(cmd->bracketed());
  EXPECT_TRUE(pty.typed().empty());
  cmd->poll(false, *pty.handle);
  EXPECT_TRUE(pty.typed().empty());
  cmd->poll(true, *pty.handle);
  EXPECT_EQ(pty.typed(), (std::vector<std::string>{"\x1b[200~builtin eval 'echo hi!'\x1b[201~\r"}));
  EXPECT_TRUE(cmd->delivered());
  // Never again.
  current = true;
  // Both triggers are repeated with a client now current, so only the record of the earlier
  // delivery can hold the command back.
  cmd->on_output(bytes("\x1b[?2004h"), *pty.handle);
  cmd->poll(true, *pty.handle);
  EXPECT_TRUE(pty.typed().empty());
}

TEST(InitialCommandDelivery, APasteSwitchWhileAClientIsCurrentTypesAtOnce) {
  FakePty pty;
  auto cmd = InitialCommand::prepare("/bin/zsh", "ls", [] { return true; }, 60s);
  // There is no poll here: on_output itself must type the command when it finds the switch.
  cmd->on_output(bytes("prompt \x1b[?2004h"), *pty.handle);
  EXPECT_EQ(pty.typed(), (std::vector<std::string>{"ls\r"}));  // unwrapped: plain, never a paste
}

TEST(InitialCommandDelivery, FindsASwitchSplitAcrossReads) {
  // Split at every point of the sequence, with and without bytes around it.
  const std::string seq(initial_command::kBracketedPasteOn);
  // The cut runs from 1 to size - 1, so both reads hold at least one byte of the sequence.
  for (size_t cut = 1; cut < seq.size(); ++cut) {
    FakePty pty;
    auto cmd = InitialCommand::prepare("bash", "echo hi!", [] { return true; }, 60s);
    cmd->on_output(bytes(std::string(100, 'x') + seq.substr(0, cut)), *pty.handle);
    EXPECT_FALSE(cmd->bracketed()) << cut;
    cmd->on_output(bytes(seq.substr(cut) + "$ "), *pty.handle);
    EXPECT_TRUE(cmd->bracketed()) << cut;
    EXPECT_EQ(pty.typed().size(), 1u) << cut;
  }
  // A sequence spread over three reads, the middle one shorter than the carry.
  FakePty pty;
  // With no current client nothing is typed, so this checks detection alone.
  auto cmd = InitialCommand::prepare("bash", "ls", [] { return false; }, 60s);
  for (std::string_view part : {"\x1b[", "?20", "04h"}) cmd->on_output(bytes(part), *pty.handle);
  EXPECT_TRUE(cmd->bracketed());
}

TEST(InitialCommandDelivery, FindsTheSwitchExactlyWhenItsLastByteArrivesInAnyChunking) {
  // Output in reads of every size from 1 to 9, with near misses before the switch.
  const std::string before = "\x1b[?2004l\x1b[?200\x1b[?2004\x1b\x1b[?2004";
  const std::string seq(initial_command::kBracketedPasteOn);
  const std::string stream = before + "x" + seq + "tail";
  // Offset just past the final byte of the switch: 29 bytes of near misses, the "x" and 8 for the
  // sequence give 38. With step 9 the reads end at 9, 18, 27, 36 and 42, so the flag must still be
  // false at 36 and true at 42.
  const size_t complete = before.size() + 1 + seq.size();
  for (size_t step = 1; step <= 9; ++step) {
    FakePty pty;
    auto cmd = InitialCommand::prepare("bash", "ls", [] { return false; }, 60s);
    for (size_t at = 0; at < stream.size(); at += step) {
      const size_t end = std::min(stream.size(), at + step);
      cmd->on_output(bytes(std::string_view(stream).substr(at, end - at)), *pty.handle);
      EXPECT_EQ(cmd->bracketed(), end >= complete) << "step " << step << " end " << end;
    }
  }
}

TEST(InitialCommandDelivery, WithoutPastesTheCommandWaitsForTheDelayAfterTheFirstPrintableByte) {
  FakePty pty;
  const auto delay = 150ms;
  auto cmd = InitialCommand::prepare("/bin/dash", "echo hi!", [] { return true; }, delay);
  // Control bytes alone do not count as output.
  cmd->on_output(bytes("\r\n\x07\x1b"), *pty.handle);
  // Sleeping past the delay matters: had the control bytes started the clock, the next poll would
  // type.
  std::this_thread::sleep_for(delay + 50ms);
  cmd->poll(true, *pty.handle);
  EXPECT_TRUE(pty.typed().empty());

  // Taken before the output is handed over, so the measured time cannot come out shorter than the
  // delay the command itself counted.
  auto printed = std::chrono::steady_clock::now();
  cmd->on_output(bytes("$ "), *pty.handle);
  cmd->poll(true, *pty.handle);
  EXPECT_TRUE(pty.typed().empty());
  // Not before a client has attached, however long the shell has been ready.
  std::this_thread::sleep_for(delay + 50ms);
  cmd->poll(false, *pty.handle);
  EXPECT_TRUE(pty.typed().empty());
  cmd->poll(true, *pty.handle);
  auto typed = pty.typed();
  EXPECT_GE(std::chrono::steady_clock::now() - printed, delay);
  EXPECT_EQ(typed, (std::vector<std::string>{"command eval 'echo hi!'\r"}));
}

TEST(InitialCommandDelivery, AnEmptyCommandTypesACarriageReturn) {
  FakePty pty;
  // The empty text is not wrapped, so only the carriage return remains to send. With a zero delay
  // the first poll after the prompt may type it.
  auto cmd = InitialCommand::prepare("/bin/bash", "", [] { return true; }, 0ms);
  cmd->on_output(bytes("$ "), *pty.handle);
  cmd->poll(true, *pty.handle);
  EXPECT_EQ(pty.typed(), (std::vector<std::string>{"\r"}));
}

TEST(InitialCommandDelivery, ExactlyOnceWhenTheReaderAndTheMainLoopRace) {
  constexpr int kRounds = 1000;
  FakePty pty;
  int total = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A fresh command each round, with zero delay and a client always current, lets either thread
    // be the one that delivers.
    auto cmd = InitialCommand::prepare("/bin/bash", "echo hi!", [] { return true; }, 0ms);
    // Both threads spin on this flag, so that they start close together and their calls overlap.
    std::atomic<bool> go{false};
    std::thread reader([&] {
      while (!go.load()) {
      }
      cmd->on_output(bytes("$ \x1b[?2004h"), *pty.handle);
    });
    std::thread main_loop([&] {
      while (!go.load()) {
      }
      // The main loop sees the switch, or the printable byte with no delay, as soon as
      // the reader has recorded it.
      while (!cmd->delivered()) cmd->poll(true, *pty.handle);
    });
    go = true;
    // Both threads must have finished before the queue is drained, or a second copy could arrive
    // after the count.
    reader.join();
    main_loop.join();
    auto typed = pty.typed();
    ASSERT_EQ(typed.size(), 1u) << "round " << round;
    total += static_cast<int>(typed.size());
  }
  EXPECT_EQ(total, kRounds);
}

}  // namespace
}  // namespace mirel::pty_host
