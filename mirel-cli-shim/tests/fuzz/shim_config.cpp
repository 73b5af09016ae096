// The launcher shim's readers of outside text: the configuration file (with the context
// observer it may carry) and the "--mirel-ai-args" expansion of the variable's JSON array.
// The first byte chooses where the placeholder stands among the other arguments. An
// expansion's failure message, which the shim prints, stays one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/cli_shim/ai_args_env.hpp"
#include "mirel/cli_shim/claude_context.hpp"
#include "mirel/cli_shim/shim_config.hpp"

using namespace mirel::cli_shim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto config = parse_shim_config(text); config && config->context_observer) {
    (void)claude_context::decode_observer(*config->context_observer);
  }

  std::vector<std::string> args = {"-p", "hello"};
  args.insert(args.begin() + (data[0] % 3), std::string(ai_args_env::PLACEHOLDER));
  if (data[0] & 0x80) args.push_back(std::string(ai_args_env::PLACEHOLDER));
  auto expanded = ai_args_env::expand(args, text);
  if (!expanded) {
    for (unsigned char c : expanded.error()) {
      if (c == '\n' || c == '\r') std::abort();
    }
  }
  return 0;
}
