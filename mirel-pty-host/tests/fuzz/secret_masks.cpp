// The secret-mask payload reader. A payload that reads is written again in the object form
// and in the positional form (its masks alternating between the two shapes); both must read
// back to the same sequence number and masks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "masker_payload.hpp"

using namespace mirel::pty_host;

namespace {

// A JSON string of `bytes`, which the reader decoded from valid UTF-8.
void put_string(std::string& out, const mirel::support::WipingBytes& bytes) {
  out += '"';
  for (uint8_t b : bytes) {
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      out += esc;
    } else {
      out += static_cast<char>(b);
    }
  }
  out += '"';
}

std::string write_masks(const SecretMasksPayload& p, bool object_first) {
  std::string out = "[";
  for (size_t i = 0; i < p.masks.size(); ++i) {
    if (i) out += ',';
    bool object = ((i % 2) == 0) == object_first;
    out += object ? "{\"value\":" : "[";
    if (object) {
      put_string(out, p.masks[i].value);
      out += ",\"name\":";
      put_string(out, p.masks[i].name);
      out += '}';
    } else {
      put_string(out, p.masks[i].name);
      out += ',';
      put_string(out, p.masks[i].value);
      out += ']';
    }
  }
  return out + "]";
}

bool same(const SecretMasksPayload& a, const SecretMasksPayload& b) {
  if (a.seq != b.seq || a.masks.size() != b.masks.size()) return false;
  for (size_t i = 0; i < a.masks.size(); ++i) {
    if (a.masks[i].name != b.masks[i].name || a.masks[i].value != b.masks[i].value) return false;
  }
  return true;
}

void check_reads_as(const std::string& text, const SecretMasksPayload& expected) {
  auto again = parse_secret_masks(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!again || !same(*again, expected)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parse_secret_masks(std::span(data, size));
  if (!parsed) return 0;
  std::string seq = std::to_string(parsed->seq);
  check_reads_as("{\"masks\":" + write_masks(*parsed, true) + ",\"seq\":" + seq + "}", *parsed);
  check_reads_as("[" + seq + "," + write_masks(*parsed, false) + "]", *parsed);
  return 0;
}
