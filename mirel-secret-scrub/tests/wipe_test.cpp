// Every heap block freed while the scrubber works is inspected before it goes back to the
// allocator: none may still hold a secret or one of its encoded forms.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "mirel/secret_scrub/encode.hpp"
#include "mirel/secret_scrub/scrubber.hpp"
#include "mirel/secret_scrub/stream.hpp"

namespace {

// Needles live in static storage so that making them leaves nothing on the heap.
constexpr size_t kMaxNeedles = 24;
constexpr size_t kMaxNeedle = 160;
char g_needles[kMaxNeedles][kMaxNeedle];
size_t g_needle_len[kMaxNeedles];
size_t g_needle_count = 0;
std::atomic<bool> g_armed{false};
std::atomic<size_t> g_freed{0};
std::atomic<size_t> g_leaked{0};

void inspect(void* p) {
  if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
  size_t n = malloc_usable_size(p);
  g_freed.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < g_needle_count; ++i) {
    if (memmem(p, n, g_needles[i], g_needle_len[i]) != nullptr) {
      g_leaked.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace

// Under AddressSanitizer some blocks still come from its own operator new and reach ours
// for release; both end in the same malloc, so the mismatch check does not apply here.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

using namespace mirel::secret_scrub;

namespace {

const char kSecret[] = "correct-horse-battery-staple-0123456789/+~ \xc3\xa9\n!";
const char kName[] = "wifi";

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::span<const uint8_t> secret(reinterpret_cast<const uint8_t*>(kSecret), sizeof kSecret - 1);
    auto forms = encode::variants(secret);
    g_needle_count = 0;
    for (const auto& f : forms) {
      if (g_needle_count == kMaxNeedles || f.size() > kMaxNeedle) continue;
      memcpy(g_needles[g_needle_count], f.data(), f.size());
      g_needle_len[g_needle_count++] = f.size();
    }
    ASSERT_GE(g_needle_count, 10u);
    g_freed = 0;
    g_leaked = 0;
  }
  void TearDown() override { g_armed = false; }
};

}  // namespace

TEST_F(WipeTest, DetectorSeesAnUnwipedCopy) {
  g_armed = true;
  { std::string copy(kSecret); }
  g_armed = false;
  EXPECT_EQ(g_leaked.load(), 1u);
}

TEST_F(WipeTest, BuildingScanningAndReleasingLeaveNoSecretInFreedMemory) {
  g_armed = true;
  {
    std::span<const uint8_t> secret(reinterpret_cast<const uint8_t*>(kSecret), sizeof kSecret - 1);
    std::span<const uint8_t> name(reinterpret_cast<const uint8_t*>(kName), sizeof kName - 1);
    Mask masks[] = {{name, secret}, {name, secret}};  // the duplicate's forms are dropped
    auto scrubber = Scrubber::create(masks);
    ASSERT_TRUE(scrubber);
    // Output built in wiping memory: the raw secret and each encoded form, between text.
    WipingBytes text;
    for (size_t i = 0; i < (*scrubber)->pattern_count(); ++i) {
      auto p = (*scrubber)->pattern(i);
      text.insert(text.end(), {'.', '.', '.'});
      text.insert(text.end(), p.begin(), p.end());
    }
    StreamScrubber stream(*scrubber);
    WipingBytes out;
    // Small chunks make the stream's buffer grow and shift many times.
    for (size_t pos = 0; pos < text.size(); pos += 7) {
      stream.push(std::span<const uint8_t>(text).subspan(pos, std::min<size_t>(7, text.size() - pos)), out);
      if (pos % 35 == 0) stream.flush_keep_context(out);
    }
    stream.set_scrubber(Scrubber::withholding());
    stream.flush(out);
    auto again = Scrubber::create(masks);
    ASSERT_TRUE(again);
  }
  g_armed = false;
  EXPECT_GT(g_freed.load(), 20u);
  EXPECT_EQ(g_leaked.load(), 0u);
}
