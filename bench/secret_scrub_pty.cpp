// The host's output path with secret masking, against the same path without masks and the
// bare PTY read loop, in the same run with the three interleaved round by round: `cat` of a
// large terminal-like file on the slave side of a real pseudo-terminal, read from the master
// in 8 KiB chunks (as the host's reader does) and either discarded, or fed through the output
// masker into the shared state (scrollback ring; no client), with no masks and with 20.
// A run counts only when every byte arrived: as many bytes read as the bare loop read, and
// every one of them released by the masker. Prints the medians of the rates and of the
// per-round ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "output_masker.hpp"
#include "pty.hpp"
#include "shared.hpp"

using namespace mirel::pty_host;
using Clock = std::chrono::steady_clock;

namespace {

std::string corpus(size_t size) {
  std::mt19937 rng(5);
  std::string out;
  static const char* words[] = {"src", "build", "main.cpp", "error:", "warning:", "const", "return", "std::vector",
                                "size_t", "PASSED", "FAILED", "0x7ffd", "/usr/lib", "node_modules"};
  while (out.size() < size) {
    out += "\x1b[1;32muser@host\x1b[0m:~/work$ ";
    for (int i = 0; i < 10; ++i) out += std::string(words[rng() % 14]) + " ";
    out += "line " + std::to_string(rng()) + "\n";
  }
  return out;
}

// Reads everything `cat path` writes through a fresh pseudo-terminal, handing each read to
// `consume`; returns the bytes read and the seconds taken.
std::pair<size_t, double> run(const std::string& path, const std::function<void(std::span<const uint8_t>)>& consume) {
  auto pty = open_pty(24, 80);
  if (!pty) {
    std::fprintf(stderr, "openpty: %s\n", pty.error().message().c_str());
    std::exit(1);
  }
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  auto t0 = Clock::now();
  auto child = spawn_on_pty(SpawnRequest{"cat", {path}, "/", env}, pty->slave.get());
  if (!child) {
    std::fprintf(stderr, "spawn: %s\n", child.error().message().c_str());
    std::exit(1);
  }
  pty->slave.reset();
  uint8_t buf[8192];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(pty->master.get(), buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone and the slave is closed
    total += static_cast<size_t>(n);
    consume({buf, static_cast<size_t>(n)});
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  while (true) {
    auto st = child->try_wait();
    if (!st || *st) break;
    usleep(1000);
  }
  return {total, secs};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  auto path = std::filesystem::temp_directory_path() / ("mirel-scrub-pty-" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream(path, std::ios::binary) << corpus(quick ? (8 << 20) : (64 << 20));
  }

  auto host_path = [](size_t masks) {
    auto masker = OutputMasker::create();
    if (masks > 0) {
      std::mt19937 rng(9);
      std::string payload = R"({"seq":1,"masks":[)";
      for (size_t i = 0; i < masks; ++i) {
        std::string token = "tok_";
        for (int k = 0; k < 32; ++k) token += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[rng() % 62];
        payload += (i ? "," : "") + std::string(R"([")") + "m" + std::to_string(i) + R"(",")" + token + R"("])";
      }
      payload += "]}";
      masker->apply_frame(mirel::support::WipingBytes(payload.begin(), payload.end()), 1);
    }
    return std::make_shared<Shared>(masker, std::move(*ScrollbackBuffer::create(2048 * 1024)));
  };

  // One pass of the output path with `masks` masks; returns MB/s, or 0 when incomplete
  // (fewer bytes than the bare loop read, or not all of them released).
  auto masked_pass = [&](size_t masks, size_t want) {
    auto shared = host_path(masks);
    size_t released = 0;
    OutputSink emit = [&](std::span<const uint8_t> b) {
      released += b.size();
      shared->emit_output(b);
    };
    auto [total, secs] = run(path, [&](std::span<const uint8_t> c) { shared->masker->feed(c, emit); });
    shared->masker->flush(emit);
    return total == want && released == total ? static_cast<double>(total) / secs / 1e6 : 0.0;
  };

  const int rounds = quick ? 3 : 9;
  std::vector<double> bare, none, twenty, twenty_vs_none, none_vs_bare, twenty_vs_bare;
  size_t incomplete = 0;
  for (int round = 0; round < rounds; ++round) {
    double rate[3] = {0, 0, 0};
    // The bare loop first: the masked passes must deliver as many bytes as it read. They
    // follow in an order that alternates.
    auto [want, secs] = run(path, [](std::span<const uint8_t>) {});
    rate[0] = static_cast<double>(want) / secs / 1e6;
    for (int k = 0; k < 2; ++k) {
      size_t masks = (k + round) % 2 == 0 ? 0 : 20;
      double r = masked_pass(masks, want);
      if (r == 0) ++incomplete;
      rate[masks == 0 ? 1 : 2] = r;
    }
    if (rate[0] > 0) bare.push_back(rate[0]);
    if (rate[1] > 0) none.push_back(rate[1]);
    if (rate[2] > 0) twenty.push_back(rate[2]);
    if (rate[1] > 0 && rate[2] > 0) twenty_vs_none.push_back(rate[2] / rate[1]);
    if (rate[0] > 0 && rate[1] > 0) none_vs_bare.push_back(rate[1] / rate[0]);
    if (rate[0] > 0 && rate[2] > 0) twenty_vs_bare.push_back(rate[2] / rate[0]);
  }
  // The masker's own cost, without the terminal: the same text in 4 KiB pieces (a typical
  // read from a pseudo-terminal), through the same path. Each pass is checked like the above.
  std::string text = corpus(quick ? (8 << 20) : (64 << 20));
  auto cpu_pass = [&](size_t masks) {
    auto shared = host_path(masks);
    size_t released = 0;
    OutputSink emit = [&](std::span<const uint8_t> b) {
      released += b.size();
      shared->emit_output(b);
    };
    auto t0 = Clock::now();
    for (size_t pos = 0; pos < text.size(); pos += 4096) {
      shared->masker->feed({reinterpret_cast<const uint8_t*>(text.data()) + pos, std::min<size_t>(4096, text.size() - pos)},
                           emit);
    }
    shared->masker->flush(emit);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return released == text.size() ? static_cast<double>(text.size()) / secs / 1e6 : 0.0;
  };
  std::vector<double> cpu_none, cpu_twenty;
  for (int round = 0; round < rounds; ++round) {
    cpu_none.push_back(cpu_pass(0));
    cpu_twenty.push_back(cpu_pass(20));
  }

  std::filesystem::remove(path);
  std::printf("pty output path, 8 KiB reads, %d rounds, medians\n", rounds);
  if (incomplete > 0) std::printf("  incomplete runs (not timed): %zu\n", incomplete);
  std::printf("  bare pty read loop:             %8.1f MB/s\n", median(bare));
  std::printf("  masker + scrollback, 0 masks:   %8.1f MB/s  ratio to bare %.3f\n", median(none), median(none_vs_bare));
  std::printf("  masker + scrollback, 20 masks:  %8.1f MB/s  ratio to bare %.3f\n", median(twenty), median(twenty_vs_bare));
  std::printf("  20 masks against 0 masks:       ratio %.3f (goal >= 0.9)\n", median(twenty_vs_none));
  std::printf("masker + scrollback alone (no terminal, 4 KiB pieces): 0 masks %.1f MB/s, 20 masks %.1f MB/s%s\n",
              median(cpu_none), median(cpu_twenty),
              std::count(cpu_none.begin(), cpu_none.end(), 0.0) + std::count(cpu_twenty.begin(), cpu_twenty.end(), 0.0) > 0
                  ? " (some passes incomplete)"
                  : "");
  return incomplete == 0 ? 0 : 1;
}
