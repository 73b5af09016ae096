// The per-stream receive buffer: what a flood of tiny STREAM frames costs.
#include <gtest/gtest.h>

#include <numeric>

#include "recv_buffer.hpp"

using mirel::p2p::quic::detail::RecvBuffer;

// Both tests feed in a known byte pattern, drain it in pieces of other sizes and compare; the
// first also bounds allocated(), the second ends with clear().
TEST(RecvBuffer, OneByteFramesCostNoMoreThanTheBytesAndThreeChunks) {
  RecvBuffer b;
  const std::size_t window = 1000000;
  for (std::size_t i = 0; i < window; ++i) {
    std::uint8_t byte = static_cast<std::uint8_t>(i * 7);
    b.append(&byte, 1);
  }
  EXPECT_EQ(b.size(), window);
  EXPECT_LE(b.allocated(), window + 3 * RecvBuffer::kChunk);
  // Read back in odd pieces: every byte, in order.
  std::vector<std::uint8_t> out(window);
  std::size_t got = 0;
  // Pieces run 1, 4, 13, 40 and so on, wrapping at 70001; the + 1 keeps them above zero.
  for (std::size_t piece = 1; got < window; piece = piece * 3 % 70001 + 1) {
    got += b.read(std::span(out).subspan(got, std::min(piece, window - got)));
    // The bound follows the shrinking size(), so memory has to be given back during the reads.
    EXPECT_LE(b.allocated(), b.size() + 3 * RecvBuffer::kChunk);
  }
  EXPECT_TRUE(b.empty());
  for (std::size_t i = 0; i < window; ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(i * 7)) << i;
}

TEST(RecvBuffer, InterleavedAppendsAndReadsAcrossChunkEdges) {
  RecvBuffer b;
  std::vector<std::uint8_t> in(3 * RecvBuffer::kChunk + 17), out;
  std::iota(in.begin(), in.end(), std::uint8_t(0));
  std::size_t fed = 0;
  std::uint8_t buf[5000];
  while (out.size() < in.size()) {
    // With 6000 in and at most 5000 out per round a backlog builds; once the input is used up, n
    // is 0.
    std::size_t n = std::min<std::size_t>(in.size() - fed, 6000);
    b.append(in.data() + fed, n);
    fed += n;
    std::size_t r = b.read(buf);
    out.insert(out.end(), buf, buf + r);
    EXPECT_EQ(b.size(), fed - out.size());
  }
  EXPECT_EQ(out, in);
  EXPECT_EQ(b.read(buf), 0u);
  b.append(in.data(), 3);
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.allocated(), 0u);
}
