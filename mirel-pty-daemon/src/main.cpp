// mirel-pty-daemon: the terminal daemon runs only on Windows; on this platform the program
// only says so. It reads no argument, file, socket or environment variable.
#include <unistd.h>

#include <string_view>

int main() {
  constexpr std::string_view kLine = "mirel-pty-daemon: this binary is Windows-only\n";
  // One write, so the line is never interleaved; a failure has nowhere to be reported.
  (void)!::write(STDERR_FILENO, kLine.data(), kLine.size());
  return 1;
}
