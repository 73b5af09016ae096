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
  return mirel::cli_shim::run(args, mirel::cli_shim::cli_snapshot::pin::run);
}
