// The command line of mirel-logs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace mirel::logs {

struct Command {
  enum class Kind { Errors, Panics, Since, Target, Context, Path, Summary };
  Kind kind = Kind::Errors;
  size_t last = 20;      // errors
  std::string duration;  // since
  std::string pattern;   // target
  size_t index = 0;      // context
};

struct Cli {
  std::optional<std::string> log_dir;
  bool json = false;
  Command command;
};

// The parsed command line, or the exit status to end with: 0 after help (on standard output),
// 2 after a usage error or no arguments at all (the text is on standard error).
std::variant<Cli, int> parse_cli(int argc, char** argv);

}  // namespace mirel::logs
