// The query responder's cost on the PTY reader's path: scanning 8 KiB chunks of terminal
// output (plain text, and coloured output with an escape sequence every few dozen bytes)
// against a bare pass that only looks for ESC (memchr) and a copy (memcpy) of the same
// chunks, measured in the same run. Also the echo guard's report recogniser on replies and
// on ordinary typed input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "input_report_guard.hpp"
#include "query_responder.hpp"

using namespace mirel::pty_host;
using Clock = std::chrono::steady_clock;

namespace {

std::string plain_corpus(size_t size) {
  std::mt19937 rng(7);
  std::string out;
  static const char* words[] = {"src", "build", "main.cpp", "error:", "const", "return", "std::vector", "PASSED"};
  while (out.size() < size) out += std::string(words[rng() % 8]) + (rng() % 12 == 0 ? "\r\n" : " ");
  out.resize(size);
  return out;
}

std::string coloured_corpus(size_t size) {
  std::mt19937 rng(9);
  std::string out;
  while (out.size() < size) {
    out += "\x1b[1;3" + std::to_string(rng() % 8) + "m" + std::string(10 + rng() % 30, 'a' + rng() % 26) + "\x1b[0m ";
    if (rng() % 8 == 0) out += "\x1b]0;title\x07\x1b[2K\r";
  }
  out.resize(size);
  return out;
}

// MB/s of `pass` over the corpus in 8 KiB chunks, best of five rounds.
double rate(const std::string& corpus, const std::function<size_t(const uint8_t*, size_t)>& pass) {
  constexpr size_t kChunk = 8192;
  const auto* data = reinterpret_cast<const uint8_t*>(corpus.data());
  double best = 0;
  size_t sink = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (int rep = 0; rep < 20; ++rep) {
      for (size_t at = 0; at < corpus.size(); at += kChunk) sink += pass(data + at, std::min(kChunk, corpus.size() - at));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, 20.0 * static_cast<double>(corpus.size()) / secs / 1e6);
  }
  if (sink == 42) std::puts("");
  return best;
}

void compare(const char* name, const std::string& corpus) {
  QueryResponder responder(std::make_shared<ThemeSlot>());
  std::vector<uint8_t> copy(8192);
  const double scan = rate(corpus, [&](const uint8_t* p, size_t n) { return responder.scan({p, n}).size(); });
  const double esc = rate(corpus, [](const uint8_t* p, size_t n) {
    size_t found = 0;
    const uint8_t* const end = p + n;
    for (const uint8_t* at = p; at < end; ++at) {
      at = static_cast<const uint8_t*>(std::memchr(at, 0x1b, static_cast<size_t>(end - at)));
      if (at == nullptr) break;
      ++found;
    }
    return found;
  });
  const double cpy = rate(corpus, [&](const uint8_t* p, size_t n) {
    std::memcpy(copy.data(), p, n);
    return static_cast<size_t>(copy[0]);
  });
  std::printf("%-9s scan %8.0f MB/s | ESC search %8.0f MB/s (ratio %.2f) | memcpy %8.0f MB/s (ratio %.2f)\n", name,
              scan, esc, scan / esc, cpy, scan / cpy);
}

}  // namespace

int main() {
  const size_t size = 4 << 20;
  std::puts("query responder, 8 KiB chunks (ratio: scan rate / reference rate)");
  compare("plain", plain_corpus(size));
  compare("coloured", coloured_corpus(size));

  const std::string reports = "\x1b[12;40R\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\";
  const std::string typed = "git commit -m 'fix the build'\r";
  for (const auto* input : {&reports, &typed}) {
    const auto* d = reinterpret_cast<const uint8_t*>(input->data());
    const auto start = Clock::now();
    size_t yes = 0;
    constexpr int kRounds = 2'000'000;
    for (int i = 0; i < kRounds; ++i) yes += consists_of_terminal_reports({d, input->size()});
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
    std::printf("echo guard recogniser: %-8s %5.1f ns per input (%zu reports)\n", input == &reports ? "reports" : "typed",
                ns, yes);
  }
  return 0;
}
