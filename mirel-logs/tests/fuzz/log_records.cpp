// The log reader's decoders: one line of the critical log, and a duration text. The fast
// reader with its positional fallback must give the positional reader's verdict: the same
// event, or the same skip text. Both share the schema checks, so those are also held against
// the rules read with a separate JSON parser: an event in array form has 6 to 9 elements.
// A duration's cutoff is a timestamp ending in "Z", and its error stays one line.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mirel/support/utf8.hpp"
#include "reader.hpp"
#include "record.hpp"

using namespace mirel::logs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto cutoff = since_cutoff(text, std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56)));
  if (cutoff && (cutoff->empty() || cutoff->back() != 'Z')) std::abort();
  if (!cutoff) {
    for (unsigned char c : cutoff.error().display_chain()) {
      if (c == '\n' || c == '\r') std::abort();
    }
  }

  // Lines reach the decoder without their line end and as valid UTF-8.
  if (text.find('\n') != std::string_view::npos || !mirel::support::is_utf8(text)) return 0;
  static RecordDecoder decoder;
  auto fast = decoder.decode_event(text);
  auto slow = RecordDecoder::decode_slow(text);
  if (fast.has_value() != slow.has_value()) std::abort();
  if (fast && !(*fast == *slow)) std::abort();
  if (!fast && fast.error() != slow.error()) std::abort();
  if (fast) {
    const auto tree = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (tree.is_array() && (tree.size() < 6 || tree.size() > 9)) std::abort();
  }
  return 0;
}
