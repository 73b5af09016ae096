// The secret scrubber's stream push (scan, regions, hold-back, emit, wipe) on a
// terminal-like corpus with planted secrets, against references run in the same process:
// a naive per-pattern memmem scan, Hyperscan (literal multi-pattern, all matches) where
// it is built in, and memcpy as the ceiling. All engines must find the same regions.
//
// Prints MB/s and microseconds per push per engine, the ratio of ours to each reference,
// build time and memory per mask count, the fixed cost of a push, and the share of typed
// characters whose echo is held back for the timed release.
#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef MIREL_BENCH_HYPERSCAN
#include <hs/hs.h>
#endif

#include "mirel/secret_scrub/encode.hpp"
#include "mirel/secret_scrub/scrubber.hpp"
#include "mirel/secret_scrub/stream.hpp"
#include "mirel/support/encoding.hpp"

using namespace mirel::secret_scrub;
using Clock = std::chrono::steady_clock;
using Bytes = std::span<const uint8_t>;

namespace {

Bytes bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- workload -------------------------------------------------------------------------

std::string random_token(std::mt19937& rng) {
  static const char* prefixes[] = {"ghp_", "sk-live-", "xoxb-", "AKIA", "glpat-", ""};
  static const char alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string t = prefixes[rng() % 6];
  size_t n = 24 + rng() % 17;
  for (size_t i = 0; i < n; ++i) t += alnum[rng() % 62];
  return t;
}

std::string pem_key(std::mt19937& rng) {
  std::string raw;
  for (int i = 0; i < 1190; ++i) raw += static_cast<char>(rng() % 256);
  std::string b64 = mirel::support::base64_encode(bytes(raw));
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END PRIVATE KEY-----\n";
}

// Shell-session-like text: prompts, listings, compiler lines, colours, JSON logs, diffs.
std::string terminal_corpus(size_t size, std::mt19937& rng) {
  static const char* words[] = {"src",   "build", "main.cpp", "error:",  "warning:", "note:",     "include",
                                "const", "return", "std::vector", "size_t", "pending", "commit",    "origin/main",
                                "test",  "PASSED", "FAILED",   "0x7ffd", "/usr/lib", "node_modules", "package.json"};
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) {
    switch (rng() % 6) {
      case 0: out += "\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/work/mirel\x1b[0m$ "; break;
      case 1:
        out += "-rw-r--r-- 1 user user " + std::to_string(rng() % 100000) + " Dec 17 04:" + std::to_string(10 + rng() % 50) +
               " file_" + std::to_string(rng() % 1000) + ".txt\r\n";
        break;
      case 2:
        out += "src/module_" + std::to_string(rng() % 50) + ".cpp:" + std::to_string(rng() % 900) + ":" +
               std::to_string(rng() % 80) + ": \x1b[1;31merror:\x1b[0m expected ';' before '}' token\r\n";
        break;
      case 3:
        out += R"({"level":"info","ts":")" + std::to_string(1765761487 + rng() % 1000) + R"(","msg":"request done","status":200,"ms":)" +
               std::to_string(rng() % 500) + "}\r\n";
        break;
      case 4: out += "+    auto x = compute(" + std::to_string(rng() % 100) + ");\r\n-    auto x = old();\r\n"; break;
      default:
        for (int i = 0; i < 12; ++i) out += std::string(words[rng() % 21]) + " ";
        out += "\r\n";
    }
  }
  return out;
}

// Plants one form of one secret about every `every` bytes.
void plant(std::string& corpus, const std::vector<std::string>& secrets, size_t every, std::mt19937& rng) {
  std::string out;
  out.reserve(corpus.size() + corpus.size() / every * 128);
  for (size_t pos = 0; pos < corpus.size(); pos += every) {
    out.append(corpus, pos, every);
    const std::string& s = secrets[rng() % secrets.size()];
    switch (rng() % 4) {
      case 0: out += "token=" + s + "\r\n"; break;
      case 1: out += mirel::support::base64_encode(bytes(std::string(rng() % 3, 'u') + s)) + "\r\n"; break;
      case 2: out += mirel::support::hex_encode(bytes(s)) + "\r\n"; break;
      default: out += "curl -H 'Authorization: Bearer " + s + "'\r\n";
    }
  }
  corpus.swap(out);
}

// ---- reference engines ----------------------------------------------------------------

struct Hit {
  size_t start, end;
  uint32_t pattern;
};

// The regions rule shared by the references: sort by start, longest first; merge overlaps.
void merge(std::vector<Hit>& hits, const Scrubber& s, std::vector<Region>& regions) {
  regions.clear();
  std::sort(hits.begin(), hits.end(),
            [](const Hit& a, const Hit& b) { return a.start != b.start ? a.start < b.start : a.end > b.end; });
  size_t longest = 0;
  for (const Hit& h : hits) {
    size_t len = h.end - h.start;
    if (!regions.empty() && h.start < regions.back().end) {
      regions.back().end = std::max(regions.back().end, h.end);
      if (len > longest) longest = len, regions.back().replacement = s.replacement_of(h.pattern);
      continue;
    }
    regions.push_back({h.start, h.end, s.replacement_of(h.pattern)});
    longest = len;
  }
}

using Finder = std::function<void(Bytes, std::vector<Hit>&)>;

Finder naive_finder(const Scrubber& s) {
  return [&s](Bytes buf, std::vector<Hit>& hits) {
    hits.clear();
    for (uint32_t p = 0; p < s.pattern_count(); ++p) {
      Bytes pat = s.pattern(p);
      const uint8_t* at = buf.data();
      const uint8_t* end = buf.data() + buf.size();
      while (at < end) {
        auto* f = static_cast<const uint8_t*>(memmem(at, static_cast<size_t>(end - at), pat.data(), pat.size()));
        if (f == nullptr) break;
        size_t start = static_cast<size_t>(f - buf.data());
        hits.push_back({start, start + pat.size(), p});
        at = f + 1;
      }
    }
  };
}

#ifdef MIREL_BENCH_HYPERSCAN
struct Hyperscan {
  hs_database_t* db = nullptr;
  hs_scratch_t* scratch = nullptr;
  const Scrubber* s = nullptr;
  ~Hyperscan() {
    hs_free_scratch(scratch);
    hs_free_database(db);
  }
};

std::unique_ptr<Hyperscan> hyperscan_build(const Scrubber& s) {
  auto h = std::make_unique<Hyperscan>();
  h->s = &s;
  std::vector<const char*> exprs;
  std::vector<unsigned> flags, ids;
  std::vector<size_t> lens;
  for (uint32_t p = 0; p < s.pattern_count(); ++p) {
    exprs.push_back(reinterpret_cast<const char*>(s.pattern(p).data()));
    lens.push_back(s.pattern(p).size());
    flags.push_back(0);
    ids.push_back(p);
  }
  hs_compile_error_t* err = nullptr;
  if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), static_cast<unsigned>(exprs.size()),
                           HS_MODE_BLOCK, nullptr, &h->db, &err) != HS_SUCCESS) {
    std::fprintf(stderr, "hyperscan compile failed: %s\n", err ? err->message : "?");
    hs_free_compile_error(err);
    return nullptr;
  }
  if (hs_alloc_scratch(h->db, &h->scratch) != HS_SUCCESS) return nullptr;
  return h;
}

Finder hyperscan_finder(Hyperscan& h) {
  return [&h](Bytes buf, std::vector<Hit>& hits) {
    hits.clear();
    struct Ctx {
      std::vector<Hit>* hits;
      const Scrubber* s;
    } ctx{&hits, h.s};
    hs_scan(h.db, reinterpret_cast<const char*>(buf.data()), static_cast<unsigned>(buf.size()), 0, h.scratch,
            [](unsigned id, unsigned long long, unsigned long long to, unsigned, void* c) -> int {
              auto* x = static_cast<Ctx*>(c);
              x->hits->push_back({static_cast<size_t>(to) - x->s->pattern(id).size(), static_cast<size_t>(to), id});
              return 0;
            },
            &ctx);
  };
}
#endif

// The stream push with regions from a reference finder and the partial start found the
// plain way: sorted patterns, first-byte table, binary search over the last M - 1 positions.
class ReferenceStream {
 public:
  ReferenceStream(std::shared_ptr<const Scrubber> s, Finder find) : s_(std::move(s)), find_(std::move(find)) {
    for (size_t i = 0; i < s_->pattern_count(); ++i) {
      sorted_.push_back(s_->pattern(i));
      first_[s_->pattern(i)[0]] = true;
    }
    std::sort(sorted_.begin(), sorted_.end(), less);
  }

  void push(Bytes chunk, WipingBytes& out) {
    buf_.insert(buf_.end(), chunk.begin(), chunk.end());
    const size_t len = buf_.size(), m = s_->longest();
    find_(buf_, hits_);
    merge(hits_, *s_, regions_);
    size_t partial = partial_start();
    size_t hold = partial;
    for (const Region& r : regions_) {
      if (r.end > partial) hold = std::min(hold, r.start);
    }
    size_t limit = std::max(hold, len > m - 1 ? len - (m - 1) : 0);
    EmitResult r = s_->emit(buf_, regions_, limit, carry_, out);
    size_t covered = std::max(carry_, r.last_end);
    carry_ = covered > limit ? covered - limit : 0;
    mirel::support::wiping_erase_front(buf_, limit);
  }

  void flush(WipingBytes& out) {
    find_(buf_, hits_);
    merge(hits_, *s_, regions_);
    s_->emit(buf_, regions_, buf_.size(), carry_, out);
    mirel::support::wiping_erase_front(buf_, buf_.size());
    carry_ = 0;
  }

  std::vector<Region> regions_of(Bytes all) {
    find_(all, hits_);
    merge(hits_, *s_, regions_);
    return regions_;
  }

 private:
  static bool less(Bytes a, Bytes b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); }

  size_t partial_start() const {
    const size_t len = buf_.size(), m = s_->longest();
    for (size_t i = len > m - 1 ? len - (m - 1) : 0; i < len; ++i) {
      if (!first_[buf_[i]]) continue;
      Bytes tail = Bytes(buf_).subspan(i);
      auto it = std::lower_bound(sorted_.begin(), sorted_.end(), tail, less);
      for (int k = 0; k < 2 && it != sorted_.end(); ++k, ++it) {
        if (it->size() > tail.size() && std::equal(tail.begin(), tail.end(), it->begin())) return i;
      }
    }
    return len;
  }

  std::shared_ptr<const Scrubber> s_;
  Finder find_;
  std::vector<Bytes> sorted_;
  bool first_[256] = {};
  WipingBytes buf_;
  size_t carry_ = 0;
  std::vector<Hit> hits_;
  std::vector<Region> regions_;
};

// ---- measurement ----------------------------------------------------------------------

struct Rate {
  double mb_per_s = 0;
  double us_per_push = 0;
};

// Pushes the corpus chunk by chunk until it ends or `budget` seconds have passed; each push
// gets a fresh output buffer, as the masker does.
template <typename Push>
Rate measure(const std::string& corpus, size_t chunk, double budget, Push&& push) {
  size_t pos = 0, pushes = 0;
  auto t0 = Clock::now();
  double elapsed = 0;
  while (pos < corpus.size()) {
    size_t n = std::min(chunk, corpus.size() - pos);
    WipingBytes out;
    out.reserve(n);
    push(Bytes(reinterpret_cast<const uint8_t*>(corpus.data()) + pos, n), out);
    pos += n;
    ++pushes;
    if ((pushes & 15) == 0 && (elapsed = seconds_since(t0)) > budget) break;
  }
  elapsed = seconds_since(t0);
  return {static_cast<double>(pos) / elapsed / 1e6, elapsed / static_cast<double>(pushes) * 1e6};
}

std::string run_output(const std::string& corpus, size_t chunk,
                       const std::function<void(Bytes, WipingBytes&)>& push, const std::function<void(WipingBytes&)>& flush) {
  WipingBytes out;
  for (size_t pos = 0; pos < corpus.size(); pos += chunk) {
    push(Bytes(reinterpret_cast<const uint8_t*>(corpus.data()) + pos, std::min(chunk, corpus.size() - pos)), out);
  }
  flush(out);
  return std::string(out.begin(), out.end());
}

// Heap bytes in use, small blocks and mapped large ones.
size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Config {
  std::string label;
  std::vector<std::string> secrets;
};

std::shared_ptr<const Scrubber> build(const Config& c, double& ms, size_t& heap) {
  std::vector<std::string> names;
  std::vector<Mask> masks;
  for (size_t i = 0; i < c.secrets.size(); ++i) names.push_back("mask-" + std::to_string(i));
  for (size_t i = 0; i < c.secrets.size(); ++i) masks.push_back({bytes(names[i]), bytes(c.secrets[i])});
  size_t before = heap_in_use();
  auto t0 = Clock::now();
  auto s = Scrubber::create(masks);
  ms = seconds_since(t0) * 1e3;
  heap = heap_in_use() - before;
  if (!s) {
    std::fprintf(stderr, "build failed: %s\n", s.error().c_str());
    std::exit(1);
  }
  return *s;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const double budget = quick ? 0.05 : 0.25;
  std::mt19937 rng(20261217);

  std::vector<std::string> tokens;
  for (int i = 0; i < 1024; ++i) tokens.push_back(random_token(rng));
  std::vector<Config> configs;
  for (size_t n : {1, 8, 64, 256, 1024}) configs.push_back({std::to_string(n) + " masks", {tokens.begin(), tokens.begin() + n}});
  {
    Config pem{"63 masks + PEM key", {tokens.begin(), tokens.begin() + 63}};
    pem.secrets.push_back(pem_key(rng));
    configs.push_back(pem);
  }
  const std::string base = terminal_corpus(quick ? (1 << 20) : (8 << 20), rng);
  const size_t chunks[] = {64, 312, 4608, 8192};

  std::printf("secret scrubber stream push, corpus %.1f MiB, terminal-like text with planted secrets\n",
              static_cast<double>(base.size()) / (1 << 20));
#ifndef MIREL_BENCH_HYPERSCAN
  std::printf("(Hyperscan reference not built in: install libhyperscan-dev)\n");
#endif
  bool all_agree = true;
  for (const Config& c : configs) {
    double build_ms;
    size_t heap;
    auto scrubber = build(c, build_ms, heap);
    std::string corpus = base;
    std::mt19937 prng(7);
    plant(corpus, c.secrets, 16384, prng);
    std::printf("\n== %s: %zu patterns, longest %zu bytes, build %.1f ms, heap %.2f MiB (tables %.2f MiB)\n",
                c.label.c_str(), scrubber->pattern_count(), scrubber->longest(), build_ms,
                static_cast<double>(heap) / (1 << 20), static_cast<double>(scrubber->memory_bytes()) / (1 << 20));

    // Same regions on the whole corpus from every engine.
    ReferenceStream naive(scrubber, naive_finder(*scrubber));
    auto ours_regions = scrubber->regions(bytes(corpus));
    bool agree = naive.regions_of(bytes(corpus)) == ours_regions;
#ifdef MIREL_BENCH_HYPERSCAN
    auto hs = hyperscan_build(*scrubber);
    std::unique_ptr<ReferenceStream> hyper;
    if (hs) {
      hyper = std::make_unique<ReferenceStream>(scrubber, hyperscan_finder(*hs));
      agree = agree && hyper->regions_of(bytes(corpus)) == ours_regions;
    }
#endif
    // And the same stream output at one chunk size.
    {
      StreamScrubber ours(scrubber);
      std::string a = run_output(corpus, 312, [&](Bytes b, WipingBytes& o) { ours.push(b, o); },
                                 [&](WipingBytes& o) { ours.flush(o); });
      ReferenceStream ref(scrubber, naive_finder(*scrubber));
      std::string b = run_output(corpus, 312, [&](Bytes x, WipingBytes& o) { ref.push(x, o); },
                                 [&](WipingBytes& o) { ref.flush(o); });
      agree = agree && a == b;
    }
    all_agree = all_agree && agree;
    std::printf("   %zu regions; engines agree: %s\n", ours_regions.size(), agree ? "yes" : "NO");

    std::printf("   %6s %22s %22s %22s %22s  %8s %8s %8s\n", "chunk", "ours MB/s (us/push)", "naive", "hyperscan",
                "memcpy", "/naive", "/hs", "/memcpy");
    for (size_t chunk : chunks) {
      StreamScrubber stream(scrubber);
      Rate ours = measure(corpus, chunk, budget, [&](Bytes b, WipingBytes& o) { stream.push(b, o); });
      ReferenceStream nref(scrubber, naive_finder(*scrubber));
      Rate nv = measure(corpus, chunk, budget, [&](Bytes b, WipingBytes& o) { nref.push(b, o); });
      Rate hy;
#ifdef MIREL_BENCH_HYPERSCAN
      if (hs) {
        ReferenceStream href(scrubber, hyperscan_finder(*hs));
        hy = measure(corpus, chunk, budget, [&](Bytes b, WipingBytes& o) { href.push(b, o); });
      }
#endif
      Rate mc = measure(corpus, chunk, budget, [](Bytes b, WipingBytes& o) { o.insert(o.end(), b.begin(), b.end()); });
      std::printf("   %6zu %12.1f (%7.2f) %12.1f (%7.2f) %12.1f (%7.2f) %12.1f (%7.2f)  %8.2f %8.2f %8.3f\n", chunk,
                  ours.mb_per_s, ours.us_per_push, nv.mb_per_s, nv.us_per_push, hy.mb_per_s, hy.us_per_push,
                  mc.mb_per_s, mc.us_per_push, ours.mb_per_s / nv.mb_per_s, hy.mb_per_s > 0 ? ours.mb_per_s / hy.mb_per_s : 0.0,
                  ours.mb_per_s / mc.mb_per_s);
    }
  }

  // Fixed cost: pushes of one ordinary byte, with 64 masks.
  {
    double ms;
    size_t heap;
    auto s = build(configs[2], ms, heap);
    StreamScrubber stream(s);
    std::string text = "q";
    const int n = quick ? 100000 : 1000000;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      WipingBytes out;
      out.reserve(1);
      stream.push(bytes(text), out);
    }
    std::printf("\nfixed cost of a push (1-byte chunk, 64 masks): %.3f us (goal <= 2 us)\n", seconds_since(t0) / n * 1e6);
  }

  // Typed characters: each echo arrives alone and is followed by a pause longer than the
  // quiet period; how many echoes wait for the timed release?
  {
    const std::string typed =
        "git status\rls -la ~/work\rcd src && make -j8\rexport TOKEN_FILE=/tmp/token.txt\rvim main.cpp\r"
        "python3 -m pytest -k stream\rgrep -rn 'partial' include/\rssh deploy@example-host\r";
    for (size_t n : {0, 8, 64}) {
      double ms;
      size_t heap;
      auto s = n == 0 ? Scrubber::pass_through() : build({"", {tokens.begin(), tokens.begin() + n}}, ms, heap);
      StreamScrubber stream(s);
      size_t held = 0;
      for (char ch : typed) {
        WipingBytes out;
        stream.push(bytes(std::string(1, ch)), out);
        if (stream.pending() > 0) ++held;
        stream.flush_keep_context(out);
      }
      std::printf("typed echoes held for the timed release, %4zu masks: %5.1f%% of %zu\n", n,
                  100.0 * static_cast<double>(held) / static_cast<double>(typed.size()), typed.size());
    }
  }
  std::printf("\nengines agree on every configuration: %s\n", all_agree ? "yes" : "NO");
  return all_agree ? 0 : 1;
}
