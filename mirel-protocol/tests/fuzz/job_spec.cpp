// The job specification reader. Besides not crashing (deep nesting included: the reader
// refuses it before the stack runs out), the nesting limit holds exactly: a specification it
// accepts never nests containers deeper than the limit, and a refusal for depth only comes
// once the text is nested deeper than it. The seeds hold nests at the limit and one deeper.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mirel/protocol/job.hpp"

namespace {

// The deepest nesting of arrays and objects, strings skipped.
size_t nesting(std::string_view t) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = mirel::protocol::job::read_job_spec(text);
  // The limit is the tree reader's (128 containers deep).
  constexpr size_t kLimit = 128;
  if (spec && nesting(text) > kLimit) std::abort();
  if (!spec && spec.error().starts_with("recursion limit exceeded at ") && nesting(text) <= kLimit) std::abort();
  return 0;
}
