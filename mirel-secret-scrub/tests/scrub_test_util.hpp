// Helpers shared by the scrubber's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mirel/secret_scrub/scrubber.hpp"
#include "mirel/secret_scrub/stream.hpp"

namespace mirel::secret_scrub::testing {

// The result is a view into `s`, not a copy, so it must not outlive that string; a temporary
// argument lasts just to the end of the full expression it appears in.
inline std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string str(const WipingBytes& b) { return std::string(b.begin(), b.end()); }

inline std::string marker(const std::string& name) { return "\u27E6mrl://" + name + "\u27E7"; }

using NamedSecrets = std::vector<std::pair<std::string, std::string>>;  // (name, secret)

inline std::shared_ptr<const Scrubber> make_scrubber(const NamedSecrets& secrets) {
  std::vector<Mask> masks;
  // The masks view the strings in `secrets`, which stays alive through the create call.
  for (const auto& [name, secret] : secrets) masks.push_back({bytes(name), bytes(secret)});
  auto s = Scrubber::create(masks);
  EXPECT_TRUE(s) << s.error();
  // A failed build is recorded by the expectation above, and the caller still gets a scrubber it
  // can dereference.
  return s ? *s : Scrubber::pass_through();
}

// Removes every marker "⟦...⟧" and returns the raw pieces between them.
inline std::vector<std::string> raw_pieces(const std::string& out) {
  const std::string open = "\u27E6", close = "\u27E7";
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (;;) {
    size_t o = out.find(open, pos);
    if (o == std::string::npos) break;
    pieces.push_back(out.substr(pos, o - pos));
    size_t c = out.find(close, o);
    if (c == std::string::npos) return {out};  // a broken marker: report everything
    pos = c + close.size();
  }
  // Pushed even when empty, so n markers give n + 1 pieces: "a⟦x⟧" yields "a" and "".
  pieces.push_back(out.substr(pos));
  return pieces;
}

}  // namespace mirel::secret_scrub::testing
