// The launcher shim: installed under the names of AI coding tools, it launches the real tool.
#include <string>
#include <vector>

#include "mirel/cli_shim/launch.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return mirel::cli_shim::run(args);
}
