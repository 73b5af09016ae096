// The command line of the terminal host.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "host.hpp"

namespace mirel::pty_host {

struct Cli {
  HostConfig config;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
};

// The parsed command line, or the exit status to end with (0 after --help or --version,
// 2 after a usage error; the parser has printed its text).
std::variant<Cli, int> parse_cli(int argc, char** argv);

}  // namespace mirel::pty_host
