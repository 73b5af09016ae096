/*
 * Checks three things: how a LattisError is shaped into a code, a message and ordered detail
 * pairs, how a numeric argument is range checked, and how guard turns a thrown exception into an
 * error value. The shape and range tests run tables of cases through one loop. The guard tests
 * also capture stderr, because a caught failure is reported there as well as in the returned
 * error.
 */
#include "errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace mirel::lattis_node {
namespace {

using lattis_ffi::LattisCloseReason;

TEST(ErrorShape, EachVariantHasItsCodeMessageAndDetailInOrder) {
  // The message has no column here: the loop compares it with the error's own display().
  struct Case {
    LattisError error;
    std::string_view code;
    std::vector<std::pair<std::string_view, DetailValue>> detail;
  };
  const Case cases[] = {
      {LattisError::invalid_argument("bad"), "InvalidArgument", {{"detail", std::string("bad")}}},
      {LattisError::timeout("connect"), "Timeout", {{"operation", std::string("connect")}}},
      {LattisError::connect_failed("x"), "ConnectFailed", {{"detail", std::string("x")}}},
      {LattisError::cancelled(), "Cancelled", {}},
      {LattisError::stream_failed("s"), "StreamFailed", {{"detail", std::string("s")}}},
      {LattisError::connection_closed(LattisCloseReason::peer_closed(7, "bye")), "ConnectionClosed",
       {{"reason", LattisCloseReason::peer_closed(7, "bye")}}},
      {LattisError::endpoint_closed(), "EndpointClosed", {}},
      {LattisError::message_too_large(5242880, 4194304), "MessageTooLarge", {{"size", 5242880.0}, {"max", 4194304.0}}},
      {LattisError::datagram_too_large(2000, 1200), "DatagramTooLarge", {{"size", 2000.0}, {"max", 1200.0}}},
      {LattisError::datagrams_unsupported(), "DatagramsUnsupported", {}},
      {LattisError::internal("panic in x"), "Internal", {{"detail", std::string("panic in x")}}},
  };
  // The detail vectors are compared whole, so the order of the pairs counts: size has to come
  // before max. The case code is streamed into the failure text to tell which row broke.
  for (const auto& c : cases) {
    ErrorShape shape = error_shape(c.error);
    EXPECT_EQ(shape.code, c.code);
    EXPECT_EQ(shape.message, c.error.display()) << c.code;
    EXPECT_EQ(shape.detail, c.detail) << c.code;
    EXPECT_EQ(fallback_text(c.error), std::string(c.code) + ": " + c.error.display());
  }
  // The loop would still pass if message and display() changed together, so one message is pinned
  // word for word.
  EXPECT_EQ(error_shape(LattisError::message_too_large(5242880, 4194304)).message,
            "message of 5242880 bytes exceeds the 4194304-byte limit");
}

TEST(ErrorShape, HugeNumbersBecomeTheNearestFloat) {
  // The largest 64-bit value, 2^64 - 1, has no exact double. The nearest one is 2^64, which is the
  // number expected below.
  auto shape = error_shape(LattisError::message_too_large(std::numeric_limits<std::uint64_t>::max(), 1));
  EXPECT_EQ(std::get<double>(shape.detail[0].second), 18446744073709551616.0);
}

TEST(RangeCheck, AcceptsWholeNumbersWithinTheLimitAndNamesTheValueOtherwise) {
  // An empty accepted means the value must be rejected; shown is then the number as the error text
  // prints it. Accepted rows leave shown unused.
  struct Case {
    double value;
    std::uint64_t max;
    std::optional<std::uint64_t> accepted;
    std::string_view shown;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {-0.0, kMaxTimeoutMs, 0, ""},
      {0, kMaxTimeoutMs, 0, ""},
      {4294967295.0, kMaxTimeoutMs, 4294967295ULL, ""},
      {4294967296.0, kMaxTimeoutMs, std::nullopt, "4294967296"},
      {9007199254740991.0, kMaxSafeInteger, 9007199254740991ULL, ""},
      {9007199254740992.0, kMaxSafeInteger, std::nullopt, "9007199254740992"},
      {1.5, kMaxTimeoutMs, std::nullopt, "1.5"},
      {-1, kMaxTimeoutMs, std::nullopt, "-1"},
      {5000000000.0, kMaxTimeoutMs, std::nullopt, "5000000000"},
      {1e21, kMaxSafeInteger, std::nullopt, "1000000000000000000000"},
      {std::nan(""), kMaxTimeoutMs, std::nullopt, "NaN"},
      {inf, kMaxTimeoutMs, std::nullopt, "inf"},
      {-inf, kMaxTimeoutMs, std::nullopt, "-inf"},
  };
  // Each limit is tested on both sides: 4294967295 passes and 4294967296 fails. For
  // kMaxSafeInteger the first rejected value is 2^53, where doubles stop telling neighbouring
  // integers apart, since 2^53 + 1 rounds to it.
  for (const auto& c : cases) {
    auto r = check_range("timeoutMs", c.value, c.max);
    if (c.accepted) {
      ASSERT_TRUE(r.has_value()) << c.value;
      EXPECT_EQ(*r, *c.accepted);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_EQ(r.error().kind(), LattisError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().text(), fmt::format("timeoutMs must be an integer in 0..={}, got {}", c.max, c.shown));
  }
}

TEST(RangeCheck, PlainDecimalHasNoExponent) {
  EXPECT_EQ(plain_decimal(0.001), "0.001");
  EXPECT_EQ(plain_decimal(123.25), "123.25");
  EXPECT_EQ(plain_decimal(-2.5e-7), "-0.00000025");
  // The largest double is an integer of 309 digits, so its length shows that neither an exponent
  // nor a fraction was printed.
  EXPECT_EQ(plain_decimal(1.7976931348623157e308).size(), 309u);
}

TEST(Guard, AnUnexpectedFailureBecomesInternalWithThePanicLine) {
  testing::internal::CaptureStderr();
  // The return type is spelled out because a lambda that only throws would otherwise deduce void.
  auto r = guard("send", []() -> int { throw std::runtime_error("boom"); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LattisError::internal("panic in send"));
  EXPECT_EQ(r.error().display(), "internal error: panic in send");
  EXPECT_EQ(err, "[lattis-node] panic in send; reported as Internal\n");

  // A callable that already returns an expected is not wrapped a second time: its own error comes
  // out unchanged and nothing is turned into Internal.
  auto ok = guard("send", [] { return std::expected<int, LattisError>(std::unexpected(LattisError::cancelled())); });
  EXPECT_EQ(ok.error(), LattisError::cancelled());
  EXPECT_EQ(guard("send", [] { return 3; }).value(), 3);
}

TEST(Guard, AnInjectedFailureHitsOnlyTheNextCallOfItsOperation) {
  // The fault waits for its operation name: dispose runs untouched and leaves it armed, the first
  // drain uses it up, and the second drain succeeds. The single stderr line confirms that it fired
  // once.
  faults::arm(faults::Point::Body, "drain");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(guard("dispose", [] { return 1; }).has_value());
  EXPECT_FALSE(guard("drain", [] { return 1; }).has_value());
  EXPECT_TRUE(guard("drain", [] { return 1; }).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[lattis-node] panic in drain; reported as Internal\n");
}

}  // namespace
}  // namespace mirel::lattis_node
