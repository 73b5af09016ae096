// The launcher shim: installed under the names of AI coding tools, it launches the real tool;
// under its own name it runs the snapshot commands.
#include <string>
#include <vector>

#include "mirel/cli_shim/cli_snapshot/pin.hpp"
#include "mirel/cli_shim/launch.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (const auto self = mirel::cli_shim::own_program_path()) {
    const auto program = mirel::cli_shim::split_program_path(*self);
    if (program.stem == mirel::cli_shim::OWN_NAME) return mirel::cli_shim::cli_snapshot::pin::run(args);
  }
  return mirel::cli_shim::run(args);
}
