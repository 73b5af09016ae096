// The secret scrubber against references run in the same process, engines interleaved
// round by round so that a busy machine slows all of them alike:
// - matcher against matcher: our automaton and Hyperscan's block scan (literal patterns,
//   every match) over the same chunks of the same data, each collecting its matches;
// - the stream push (scan, regions, hold-back, emit, wipe) against a plain memcpy of the
//   same chunks, the ceiling for any output path.
// Every timed run is checked first (same matches as the other engine, the expected output,
// every byte): a run that is not is printed as incomplete, never as a rate. The engines must
// also agree on the regions of the whole corpus with a naive per-pattern search.
//
// Prints rates, the ratios per round (median), build time and table memory per mask count,
// the fixed cost of a push, and the share of typed characters whose echo is held back.
#include <malloc.h>
#include <string.h>
#include <time.h>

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

#include "mirel/secret_scrub/aho_corasick.hpp"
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

// One engine's pass over the corpus in chunks (timed), and the check value of the pass just
// run (not timed), which must equal the expected one for the run to count.
struct Engine {
  std::string name;
  std::function<void(Bytes corpus, size_t chunk)> pass;
  std::function<uint64_t()> check;
};

struct Summary {
  std::vector<double> mb_per_s;  // one per complete round
  size_t incomplete = 0;
  double median() const {
    if (mb_per_s.empty()) return 0;
    std::vector<double> v = mb_per_s;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs every engine once per round, in an order that rotates, checking each run against
// `expected[e]`. Returns each engine's rates; `ratio[e]` gets the per-round ratio of engine 0
// to engine e, over the rounds where both were complete.
std::vector<Summary> interleave(const std::vector<Engine>& engines, const std::vector<uint64_t>& expected, Bytes corpus,
                                size_t chunk, int rounds, std::vector<double>& ratio) {
  std::vector<Summary> out(engines.size());
  std::vector<std::vector<double>> ratios(engines.size());
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> rate(engines.size(), 0);
    for (size_t k = 0; k < engines.size(); ++k) {
      size_t e = (k + static_cast<size_t>(r)) % engines.size();
      auto t0 = Clock::now();
      engines[e].pass(corpus, chunk);
      double secs = seconds_since(t0);
      if (engines[e].check() != expected[e]) {
        ++out[e].incomplete;
        continue;
      }
      rate[e] = static_cast<double>(corpus.size()) / secs / 1e6;
      out[e].mb_per_s.push_back(rate[e]);
    }
    for (size_t e = 1; e < engines.size(); ++e) {
      if (rate[0] > 0 && rate[e] > 0) ratios[e].push_back(rate[0] / rate[e]);
    }
  }
  ratio.assign(engines.size(), 0);
  for (size_t e = 1; e < engines.size(); ++e) ratio[e] = median_of(ratios[e]);
  return out;
}

std::string rate_text(const Summary& s) {
  char buf[64];
  if (s.mb_per_s.empty()) return "incomplete";
  std::snprintf(buf, sizeof buf, "%9.1f", s.median());
  std::string t = buf;
  if (s.incomplete > 0) t += " (" + std::to_string(s.incomplete) + " incomplete)";
  return t;
}

// A check value of a list of matches: how many, and where they end.
uint64_t fold(uint64_t check, size_t end, uint32_t pattern) { return check * 1000003u + end * 31u + pattern + 1; }

std::string run_output(const std::string& corpus, size_t chunk,
                       const std::function<void(Bytes, WipingBytes&)>& push, const std::function<void(WipingBytes&)>& flush) {
  WipingBytes out;
  for (size_t pos = 0; pos < corpus.size(); pos += chunk) {
    push(Bytes(reinterpret_cast<const uint8_t*>(corpus.data()) + pos, std::min(chunk, corpus.size() - pos)), out);
  }
  flush(out);
  return std::string(out.begin(), out.end());
}

uint64_t hash_bytes(uint64_t h, Bytes b) {
  for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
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

struct Built {
  std::shared_ptr<const Scrubber> scrubber;
  double ms = 0;       // median build time
  double cpu_ms = 0;   // median processor time of the building thread (what load does not stretch)
  size_t heap = 0;     // heap growth of one build
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Built build(const Config& c, int times) {
  std::vector<std::string> names;
  std::vector<Mask> masks;
  for (size_t i = 0; i < c.secrets.size(); ++i) names.push_back("mask-" + std::to_string(i));
  for (size_t i = 0; i < c.secrets.size(); ++i) masks.push_back({bytes(names[i]), bytes(c.secrets[i])});
  Built b;
  std::vector<double> ms, cpu;
  for (int t = 0; t < times; ++t) {
    size_t before = heap_in_use();
    auto t0 = Clock::now();
    double c0 = thread_cpu_ms();
    auto s = Scrubber::create(masks);
    cpu.push_back(thread_cpu_ms() - c0);
    ms.push_back(seconds_since(t0) * 1e3);
    if (!s) {
      std::fprintf(stderr, "build failed: %s\n", s.error().c_str());
      std::exit(1);
    }
    b.heap = heap_in_use() - before;
    b.scrubber = *s;
  }
  b.ms = median_of(ms);
  b.cpu_ms = median_of(cpu);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int rounds = quick ? 3 : 9;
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
  const std::string base = terminal_corpus(quick ? (1 << 20) : (4 << 20), rng);
  const size_t stream_chunks[] = {64, 312, 4608, 8192};
  const size_t matcher_chunks[] = {312, 8192};

  std::printf("secret scrubber, corpus %.1f MiB of terminal-like text with planted secrets, %d interleaved rounds,\n"
              "medians of the rounds (MB/s) and of the per-round ratios\n",
              static_cast<double>(base.size()) / (1 << 20), rounds);
#ifndef MIREL_BENCH_HYPERSCAN
  std::printf("(Hyperscan reference not built in: install libhyperscan-dev)\n");
#endif
  bool all_agree = true;
  double goal_stream_8k = 0, goal_stream_312 = 0, goal_vs_hs = 0, goal_build_ms = 0, goal_build_cpu_ms = 0, goal_tables = 0;
  for (const Config& c : configs) {
    Built b = build(c, quick ? 3 : 7);
    const Scrubber& scrubber = *b.scrubber;
    std::string corpus = base;
    std::mt19937 prng(7);
    plant(corpus, c.secrets, 16384, prng);
    const Bytes all = bytes(corpus);
    std::printf("\n== %s: %zu patterns, longest %zu bytes, build %.1f ms (processor %.1f ms), heap %.2f MiB (tables %.2f MiB)\n",
                c.label.c_str(), scrubber.pattern_count(), scrubber.longest(), b.ms, b.cpu_ms,
                static_cast<double>(b.heap) / (1 << 20), static_cast<double>(scrubber.memory_bytes()) / (1 << 20));

    // Correctness first: the same regions from every engine, the same stream output.
    auto ours_regions = scrubber.regions(all);
    bool agree = true;
    if (scrubber.pattern_count() <= 2048) {
      ReferenceStream naive(b.scrubber, naive_finder(scrubber));
      agree = naive.regions_of(all) == ours_regions;
      StreamScrubber ours(b.scrubber);
      std::string x = run_output(corpus, 312, [&](Bytes v, WipingBytes& o) { ours.push(v, o); },
                                 [&](WipingBytes& o) { ours.flush(o); });
      ReferenceStream ref(b.scrubber, naive_finder(scrubber));
      std::string y = run_output(corpus, 312, [&](Bytes v, WipingBytes& o) { ref.push(v, o); },
                                 [&](WipingBytes& o) { ref.flush(o); });
      agree = agree && x == y;
    }

    // Matcher against matcher: the same patterns, block scans of the same chunks.
    std::vector<Bytes> views;
    for (size_t i = 0; i < scrubber.pattern_count(); ++i) views.push_back(scrubber.pattern(i));
    auto ac = AhoCorasick::build(views);
    if (!ac) {
      std::fprintf(stderr, "matcher build failed: %s\n", ac.error().c_str());
      return 1;
    }
    std::vector<Scrubber::Hit> hits;
    hits.reserve(1024);
    uint64_t check = 0;
    auto last_check = [&] { return check; };
    std::vector<Engine> matchers = {{"ours", [&](Bytes data, size_t chunk) {
                                       check = 0;
                                       for (size_t pos = 0; pos < data.size(); pos += chunk) {
                                         hits.clear();
                                         Bytes piece = data.subspan(pos, std::min(chunk, data.size() - pos));
                                         ac->scan(piece, AhoCorasick::kRoot, [&](size_t end, uint32_t p) {
                                           hits.push_back({pos + end - ac->pattern_length(p), pos + end, p});
                                         });
                                         std::sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) {
                                           return x.end != y.end ? x.end < y.end : x.pattern < y.pattern;
                                         });
                                         for (const auto& h : hits) check = fold(check, h.end, h.pattern);
                                       }
                                     }, last_check}};
#ifdef MIREL_BENCH_HYPERSCAN
    auto hs = hyperscan_build(scrubber);
    if (hs) {
      matchers.push_back({"hyperscan", [&](Bytes data, size_t chunk) {
                            check = 0;
                            for (size_t pos = 0; pos < data.size(); pos += chunk) {
                              hits.clear();
                              Bytes piece = data.subspan(pos, std::min(chunk, data.size() - pos));
                              struct Ctx {
                                std::vector<Scrubber::Hit>* hits;
                                const AhoCorasick* ac;
                                size_t base;
                              } ctx{&hits, &*ac, pos};
                              hs_scan(hs->db, reinterpret_cast<const char*>(piece.data()), static_cast<unsigned>(piece.size()),
                                      0, hs->scratch,
                                      [](unsigned id, unsigned long long, unsigned long long to, unsigned, void* v) -> int {
                                        auto* x = static_cast<Ctx*>(v);
                                        size_t end = x->base + static_cast<size_t>(to);
                                        x->hits->push_back({end - x->ac->pattern_length(id), end, id});
                                        return 0;
                                      },
                                      &ctx);
                              std::sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) {
                                return x.end != y.end ? x.end < y.end : x.pattern < y.pattern;
                              });
                              for (const auto& h : hits) check = fold(check, h.end, h.pattern);
                            }
                          }, last_check});
    }
#endif
    std::printf("   %zu regions; engines agree: %s; transition rows for %zu of %zu states\n", ours_regions.size(),
                agree ? "yes" : "NO", ac->dense_state_count(), ac->state_count());
    all_agree = all_agree && agree;

    std::printf("   matcher, block scan per chunk:  %6s %22s %22s %14s\n", "chunk", "ours MB/s", "hyperscan MB/s",
                "hyperscan/ours");
    for (size_t chunk : matcher_chunks) {
      // Each engine's check value over the chunks, once, must agree with the other's.
      std::vector<uint64_t> expected;
      for (const auto& m : matchers) {
        m.pass(all, chunk);
        expected.push_back(m.check());
      }
      for (size_t e = 1; e < expected.size(); ++e) {
        if (expected[e] != expected[0]) {
          std::printf("   matchers disagree at %zu-byte chunks\n", chunk);
          all_agree = false;
        }
      }
      std::vector<double> ratio;
      auto rates = interleave(matchers, std::vector<uint64_t>(matchers.size(), expected[0]), all, chunk, rounds, ratio);
      double slower = matchers.size() > 1 && ratio[1] > 0 ? 1.0 / ratio[1] : 0;
      std::printf("   %32s %6zu %22s %22s %14.2f\n", "", chunk, rate_text(rates[0]).c_str(),
                  matchers.size() > 1 ? rate_text(rates[1]).c_str() : "-", slower);
      if (c.label == "64 masks" && chunk == 8192) goal_vs_hs = slower;
    }

    // The stream push against a plain memcpy of the same chunks. Both keep what they write
    // (a block copy into room reserved ahead), to be compared once the clock has stopped.
    std::vector<uint8_t> kept;
    kept.reserve(corpus.size() * 2);
    auto keep = [&](Bytes b) {
      size_t old = kept.size();
      kept.resize(old + b.size());
      if (!b.empty()) std::memcpy(kept.data() + old, b.data(), b.size());
    };
    auto kept_hash = [&] { return hash_bytes(1469598103934665603ull, kept); };
    std::vector<uint8_t> sink(8192);
    std::vector<Engine> streams = {
        {"stream", [&](Bytes data, size_t chunk) {
           kept.clear();
           StreamScrubber stream(b.scrubber);
           for (size_t pos = 0; pos < data.size(); pos += chunk) {
             WipingBytes out;  // a fresh output buffer per push, as the masker has
             out.reserve(std::min(chunk, data.size() - pos));
             stream.push(data.subspan(pos, std::min(chunk, data.size() - pos)), out);
             keep(out);
           }
           WipingBytes out;
           stream.flush(out);
           keep(out);
         }, kept_hash},
        {"memcpy", [&](Bytes data, size_t chunk) {
           kept.clear();
           for (size_t pos = 0; pos < data.size(); pos += chunk) {
             size_t n = std::min(chunk, data.size() - pos);
             std::memcpy(sink.data(), data.data() + pos, n);  // as the stream's output buffer
             keep(Bytes(sink.data(), n));
           }
         }, kept_hash}};
    std::printf("   stream push:                    %6s %22s %22s %14s\n", "chunk", "ours MB/s", "memcpy MB/s",
                "ours/memcpy");
    for (size_t chunk : stream_chunks) {
      // The expected output is the one-shot reference's: everything, with the regions replaced.
      WipingBytes whole;
      scrubber.emit(all, ours_regions, all.size(), 0, whole);
      const uint64_t want = hash_bytes(1469598103934665603ull, whole);
      std::vector<double> ratio;
      auto rates = interleave(streams, {want, hash_bytes(1469598103934665603ull, all)}, all, chunk, rounds, ratio);
      std::printf("   %32s %6zu %22s %22s %14.3f\n", "", chunk, rate_text(rates[0]).c_str(), rate_text(rates[1]).c_str(),
                  ratio[1] > 0 ? 1.0 / ratio[1] : 0.0);
      if (c.label == "64 masks" && chunk == 8192) goal_stream_8k = rates[0].median();
      if (c.label == "64 masks" && chunk == 312) goal_stream_312 = rates[0].median();
    }
    if (c.label == "1024 masks") {
      goal_build_ms = b.ms;
      goal_build_cpu_ms = b.cpu_ms;
      goal_tables = static_cast<double>(scrubber.memory_bytes()) / (1 << 20);
    }
  }

  // Fixed cost: pushes of one ordinary byte, with 64 masks.
  {
    auto s = build(configs[2], 1).scrubber;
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
      auto s = n == 0 ? Scrubber::pass_through() : build({"", {tokens.begin(), tokens.begin() + n}}, 1).scrubber;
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

  std::printf("\ngoals:\n");
  std::printf("  64 masks, 8 KiB chunks:   %7.1f MB/s (goal >= 500)\n", goal_stream_8k);
  std::printf("  64 masks, 312 B chunks:   %7.1f MB/s (goal >= 200)\n", goal_stream_312);
#ifdef MIREL_BENCH_HYPERSCAN
  std::printf("  matcher vs Hyperscan's block scan, 64 masks, 8 KiB: %.2fx its time (goal <= 3)\n", goal_vs_hs);
#endif
  std::printf("  rebuild at 1024 masks:    %7.1f ms, processor %.1f ms (goal < 100), tables %.2f MiB (goal <= 32)\n",
              goal_build_ms, goal_build_cpu_ms, goal_tables);
  std::printf("\nengines agree on every configuration: %s\n", all_agree ? "yes" : "NO");
  return all_agree ? 0 : 1;
}
