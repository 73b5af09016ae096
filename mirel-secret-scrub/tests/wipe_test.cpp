// Every heap block freed while the scrubber works is inspected before it goes back to the
// allocator: none may still hold a secret or one of its encoded forms.
#include <gtest/gtest.h>

#include <string>

#include "freed_block_inspector.hpp"
#include "mirel/secret_scrub/scrubber.hpp"
#include "mirel/secret_scrub/stream.hpp"

namespace fbi = freed_block_inspector;

using namespace mirel::secret_scrub;

namespace {

const char kSecret[] = "correct-horse-battery-staple-0123456789/+~ \xc3\xa9\n!";
const char kName[] = "wifi";

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(fbi::watch({reinterpret_cast<const uint8_t*>(kSecret), sizeof kSecret - 1}), 10u);
  }
  void TearDown() override { fbi::armed = false; }
};

}  // namespace

TEST_F(WipeTest, DetectorSeesAnUnwipedCopy) {
  fbi::armed = true;
  { std::string copy(kSecret); }
  fbi::armed = false;
  EXPECT_EQ(fbi::leaked.load(), 1u);
}

TEST_F(WipeTest, BuildingScanningAndReleasingLeaveNoSecretInFreedMemory) {
  fbi::armed = true;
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
  fbi::armed = false;
  EXPECT_GT(fbi::freed.load(), 20u);
  EXPECT_EQ(fbi::leaked.load(), 0u);
}
