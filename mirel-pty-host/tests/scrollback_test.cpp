/*
 * Checks that the scrollback ring keeps exactly the newest bytes, up to its capacity, whatever the
 * sizes of the appends. Each case also collects all appended bytes in a plain vector, whose tail
 * is the expected content. Creation can fail, so a ring is tested before it is used.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "scrollback.hpp"

using mirel::pty_host::ScrollbackBuffer;

namespace {

// Values wrap after 255, so long runs repeat every 256 bytes.
std::vector<uint8_t> seq(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

std::vector<uint8_t> snap(const ScrollbackBuffer& b) {
  std::vector<uint8_t> s(b.size());
  b.copy_to(s.data());
  return s;
}

}  // namespace

TEST(Scrollback, KeepsTheLastCapacityBytes) {
  // capacity, earlier appends, last append, expected contents (as an offset into all bytes)
  struct Case {
    size_t capacity;
    std::vector<size_t> appends;
  } cases[] = {
      {0, {10, 5000}},
      {1024, {1000, 100}},   // 76 oldest bytes dropped
      {1024, {5000}},        // one append larger than the ring
      {1024, {1024}},        // exactly full
      {1024, {1000, 30, 2000, 7}},
      {16, {5, 5, 5, 5, 5, 5}},  // wraps several times
  };
  for (const auto& c : cases) {
    auto ring = ScrollbackBuffer::create(c.capacity);
    ASSERT_TRUE(ring);
    std::vector<uint8_t> all;
    uint8_t next = 0;
    for (size_t n : c.appends) {
      auto chunk = seq(n, next);
      // Carries the count on into the next chunk, so a lost or swapped piece shows up as a break
      // in the sequence.
      next = static_cast<uint8_t>(next + n);
      ring->append(chunk);
      all.insert(all.end(), chunk.begin(), chunk.end());
    }
    size_t keep = std::min(c.capacity, all.size());
    std::vector<uint8_t> want(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
    EXPECT_EQ(snap(*ring), want) << "capacity " << c.capacity;
    EXPECT_EQ(ring->size(), keep);
  }
}

TEST(Scrollback, HundredBytesIntoThousandOfThousandTwentyFourDropsSeventySix) {
  auto ring = ScrollbackBuffer::create(1024);
  ASSERT_TRUE(ring);
  ring->append(std::vector<uint8_t>(1000, 'a'));
  ring->append(std::vector<uint8_t>(100, 'b'));
  auto s = snap(*ring);
  ASSERT_EQ(s.size(), 1024u);
  // 1100 bytes into 1024 drops the 76 oldest, which leaves 924 of the 1000.
  EXPECT_EQ(std::count(s.begin(), s.end(), 'a'), 924);
  EXPECT_EQ(s.back(), 'b');
}

TEST(Scrollback, ImpossibleCapacityIsAnErrorNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators report an impossible allocation instead of throwing";
#endif
  // 2^62 bytes fits in size_t but cannot be allocated.
  auto ring = ScrollbackBuffer::create(size_t{1} << 62);
  EXPECT_FALSE(ring);
}
