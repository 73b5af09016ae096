// The stream scrubber driven by the input: the first bytes give one to three secrets (and
// one more that only a second scrubber holds), the rest a run of operations: push a chunk
// (raw bytes, or one of a secret's encoded forms cut in two pushes), flush, flush keeping
// context, or swap between the two scrubbers. Checked:
// - between two flushes, no secret of the first scrubber (which the second holds too) and
//   none of its encoded forms is ever written (a flush writes a held prefix as it is, so a
//   form may straddle one);
// - when no form of any secret occurs in what was pushed, the output is the input unchanged.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "mirel/secret_scrub/encode.hpp"
#include "mirel/secret_scrub/scrubber.hpp"
#include "mirel/secret_scrub/stream.hpp"

using namespace mirel::secret_scrub;
using Bytes = std::vector<uint8_t>;

namespace {

struct Input {
  const uint8_t* p;
  const uint8_t* end;
  bool empty() const { return p == end; }
  uint8_t next() { return p == end ? 0 : *p++; }
};

// Secrets of capital letters only: neither they nor any encoded form of them can be made
// of marker text, so what the check finds is a real leak.
Bytes secret_from(Input& in) {
  size_t len = 4 + in.next() % 13;
  Bytes s;
  for (size_t i = 0; i < len; ++i) s.push_back(static_cast<uint8_t>('A' + in.next() % 26));
  return s;
}

const Bytes kName = {'~'};

std::shared_ptr<const Scrubber> build(const std::vector<Bytes>& secrets) {
  std::vector<Mask> masks;
  for (const auto& s : secrets) masks.push_back(Mask{kName, s});
  auto sc = Scrubber::create(masks);
  if (!sc) std::abort();
  return *sc;
}

bool contains(const Bytes& hay, std::span<const uint8_t> needle) {
  return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The output between two flushes, with each marker cut out (a form cannot cross a marker).
void check_no_form(const Bytes& out, const std::vector<WipingBytes>& forms) {
  auto marker = replacement_for(kName);
  Bytes piece;
  auto check_piece = [&] {
    for (const auto& f : forms) {
      if (contains(piece, f)) std::abort();
    }
    piece.clear();
  };
  for (size_t i = 0; i < out.size();) {
    if (out.size() - i >= marker.size() && std::equal(marker.begin(), marker.end(), out.begin() + i)) {
      check_piece();
      i += marker.size();
      continue;
    }
    piece.push_back(out[i++]);
  }
  check_piece();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, data + size};
  size_t count = 1 + in.next() % 3;
  std::vector<Bytes> base;
  for (size_t i = 0; i < count; ++i) base.push_back(secret_from(in));
  std::vector<Bytes> more = base;
  more.push_back(secret_from(in));

  std::vector<WipingBytes> base_forms, all_forms;
  for (const auto& s : base) {
    for (auto& f : encode::variants(s)) base_forms.push_back(f);
  }
  for (const auto& s : more) {
    for (auto& f : encode::variants(s)) all_forms.push_back(f);
  }
  auto first = build(base);
  auto second = build(more);

  StreamScrubber stream(first);
  bool on_first = true;
  Bytes pushed, written, segment;
  WipingBytes out;
  auto take = [&] {
    segment.insert(segment.end(), out.begin(), out.end());
    written.insert(written.end(), out.begin(), out.end());
    out.clear();
  };
  while (!in.empty()) {
    uint8_t op = in.next();
    switch (op & 3) {
      case 0: {
        auto push = [&](std::span<const uint8_t> chunk) {
          pushed.insert(pushed.end(), chunk.begin(), chunk.end());
          stream.push(chunk, out);
          take();
        };
        if (op & 4) {
          // A whole encoded form, in two pushes cut at a chosen byte.
          const auto& f = all_forms[in.next() % all_forms.size()];
          size_t cut = in.next() % (f.size() + 1);
          push(std::span<const uint8_t>(f).first(cut));
          push(std::span<const uint8_t>(f).subspan(cut));
        } else {
          Bytes chunk;
          size_t len = 1 + in.next() % 64;
          for (size_t i = 0; i < len && !in.empty(); ++i) chunk.push_back(in.next());
          push(chunk);
        }
        break;
      }
      case 1:
        stream.flush(out);
        take();
        check_no_form(segment, base_forms);
        segment.clear();
        break;
      case 2:
        stream.flush_keep_context(out);
        take();
        break;
      case 3:
        on_first = !on_first;
        stream.set_scrubber(on_first ? first : second);
        break;
    }
  }
  stream.flush(out);
  take();
  check_no_form(segment, base_forms);

  bool any_form = std::any_of(all_forms.begin(), all_forms.end(), [&](const auto& f) { return contains(pushed, f); });
  if (!any_form && written != pushed) std::abort();
  return 0;
}
