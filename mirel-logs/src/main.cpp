// mirel-logs: shows the desktop agent's critical log for the user and for scripts.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <variant>

#include "cli.hpp"
#include "commands.hpp"
#include "log_dir.hpp"
#include "mirel/support/error.hpp"

namespace {

using namespace mirel;

void write_stderr(const std::string& text) {
  // One write: the message is not interleaved with another process's.
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// Standard output through one buffer. A reader that closed the pipe ends the program quietly
// at the first failed write; any other failure is reported, never a cut output with status 0.
class StdoutOutput final : public logs::Output {
 public:
  ~StdoutOutput() = default;
  void write(std::string_view text) override {
    if (buf_.size() + text.size() > kBuffer) flush();
    if (text.size() >= kBuffer) return put(text);
    buf_.append(text);
  }
  void flush() {
    put(buf_);
    buf_.clear();
  }

 private:
  static constexpr size_t kBuffer = 64 * 1024;

  static void put(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        if (err == EPIPE) ::_exit(0);
        write_stderr(logs::error_text(support::Error(support::errno_text(err)).context("write to standard output")));
        ::_exit(1);
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe is seen as a failed write, not as a signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  auto parsed = logs::parse_cli(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const logs::Cli& cli = std::get<logs::Cli>(parsed);

  const auto dir = logs::resolve_log_dir(cli.log_dir);
  StdoutOutput out;
  auto result = logs::run_command(cli, dir, out, std::chrono::system_clock::now());
  if (!result) {
    write_stderr(logs::error_text(result.error()));
    return 1;
  }
  out.flush();
  return 0;
}
