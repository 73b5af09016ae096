// The host's output path with secret masking, against the bare PTY read loop in the same
// run: `cat` of a large terminal-like file on the slave side of a real pseudo-terminal,
// read from the master in 8 KiB chunks (as the host's reader does) and either discarded,
// or fed through the output masker into the shared state (scrollback ring; no client),
// with no masks and with 20 masks active.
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

// Reads everything `cat path` writes through a fresh pseudo-terminal; returns MB/s.
double run(const std::string& path, const std::function<void(std::span<const uint8_t>)>& consume) {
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
  return static_cast<double>(total) / secs / 1e6;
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

  double best_bare = 0, best_none = 0, best_20 = 0;
  for (int round = 0; round < (quick ? 2 : 5); ++round) {
    best_bare = std::max(best_bare, run(path, [](std::span<const uint8_t>) {}));
    auto none = host_path(0);
    OutputSink emit_none = [&](std::span<const uint8_t> b) { none->emit_output(b); };
    best_none = std::max(best_none, run(path, [&](std::span<const uint8_t> c) { none->masker->feed(c, emit_none); }));
    auto twenty = host_path(20);
    OutputSink emit_20 = [&](std::span<const uint8_t> b) { twenty->emit_output(b); };
    best_20 = std::max(best_20, run(path, [&](std::span<const uint8_t> c) { twenty->masker->feed(c, emit_20); }));
  }
  std::filesystem::remove(path);
  std::printf("pty output path, best of rounds, 8 KiB reads\n");
  std::printf("  bare pty read loop:          %8.1f MB/s\n", best_bare);
  std::printf("  masker + scrollback, 0 masks: %8.1f MB/s  ratio %.3f\n", best_none, best_none / best_bare);
  std::printf("  masker + scrollback, 20 masks:%8.1f MB/s  ratio %.3f (goal >= 0.9)\n", best_20, best_20 / best_bare);
  return 0;
}
