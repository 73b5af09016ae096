/*
 * Pins the numbers, names and texts of the library's error values, and how the transport's errors
 * turn into them. The table tests build each value through its factory and compare it with
 * literals, so a changed number or wording fails here. The texts nest: a ConnectionClosed error
 * displays the debug form of its close reason, and that form quotes the reason's text with
 * escapes. The later tests check the quoting, the UTF-8 repair and the two mappings on their own.
 */
#include <gtest/gtest.h>

#include "mirel/lattis_ffi/error.hpp"

namespace mirel::lattis_ffi {
using namespace std::string_literals;
namespace {

using CR = LattisCloseReason;

// The index is written as a plain number, so moving an enumerator fails the test even when names
// and texts still agree. Both timeouts have index 1: the operation ("send", "connect") shows in
// the display text only. Likewise the three ConnectionClosed rows share index 5 and differ only in
// the reason's debug form.
TEST(LattisError, VariantsNamesAndDisplayTexts) {
  struct Case {
    LattisError error;
    int index;
    const char* name;
    std::string display;
  };
  const Case cases[] = {
      {LattisError::invalid_argument("x"), 0, "InvalidArgument", "invalid argument: x"},
      {LattisError::timeout("send"), 1, "Timeout", "send timed out"},
      {LattisError::timeout("connect"), 1, "Timeout", "connect timed out"},
      {LattisError::connect_failed("bind: no"), 2, "ConnectFailed", "connect failed: bind: no"},
      {LattisError::cancelled(), 3, "Cancelled", "cancelled"},
      {LattisError::stream_failed("could not open the rpc channel"), 4, "StreamFailed",
       "stream failed: could not open the rpc channel"},
      {LattisError::connection_closed(CR::locally_closed()), 5, "ConnectionClosed", "connection closed: LocallyClosed"},
      {LattisError::connection_closed(CR::peer_closed(7, "bye")), 5, "ConnectionClosed",
       "connection closed: PeerClosed { code: 7, reason: \"bye\" }"},
      {LattisError::connection_closed(CR::other("")), 5, "ConnectionClosed",
       "connection closed: Other { message: \"\" }"},
      {LattisError::endpoint_closed(), 6, "EndpointClosed", "endpoint closed"},
      {LattisError::message_too_large(4194305, 4194304), 7, "MessageTooLarge",
       "message of 4194305 bytes exceeds the 4194304-byte limit"},
      {LattisError::datagram_too_large(2000, 1200), 8, "DatagramTooLarge",
       "datagram of 2000 bytes exceeds the 1200-byte path limit"},
      {LattisError::datagrams_unsupported(), 9, "DatagramsUnsupported", "datagrams unsupported on this connection"},
      {LattisError::internal("bind panicked"), 10, "Internal", "internal error: bind panicked"},
  };
  for (const auto& c : cases) {
    // The cast gives an int to compare with the table, and the streamed name tells which row
    // failed.
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.index) << c.name;
    EXPECT_EQ(c.error.name(), c.name);
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(LattisCloseReason, VariantsAndDebugForms) {
  struct Case {
    CR reason;
    int index;
    const char* name;
    std::string debug;
  };
  // The peer_closed row takes the largest 64-bit code, 2^64 - 1, which must print in full and
  // unsigned. The s suffix makes the left operand a std::string, so + '\0' appends a real NUL
  // byte; debug() must print it as \0 and still go on to the g after it.
  const Case cases[] = {
      {CR::locally_closed(), 0, "LocallyClosed", "LocallyClosed"},
      {CR::peer_closed(18446744073709551615ull, "a\"b\\c\nd\re\tf"s + '\0' + "g"), 1, "PeerClosed",
       "PeerClosed { code: 18446744073709551615, reason: \"a\\\"b\\\\c\\nd\\re\\tf\\0g\" }"},
      {CR::timed_out(), 2, "TimedOut", "TimedOut"},
      {CR::reset(), 3, "Reset", "Reset"},
      {CR::endpoint_closed(), 4, "EndpointClosed", "EndpointClosed"},
      {CR::other("internal: stream reader panicked"), 5, "Other",
       "Other { message: \"internal: stream reader panicked\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.reason.kind), c.index) << c.name;
    EXPECT_EQ(c.reason.name(), c.name);
    EXPECT_EQ(c.reason.debug(), c.debug);
  }
}

TEST(DebugQuote, EscapesEveryControlCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"\x1b[31mred", "\"\\u{1b}[31mred\""},
      {"\x01\x7f", "\"\\u{01}\\u{7f}\""},
      {"bell\a", "\"bell\\u{07}\""},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},  // printable UTF-8 stays
      {"c1\xC2\x9B" "2J", "\"c1\\u{9b}2J\""},                          // C1 CSI
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
      // Line separators and bidirectional controls; their neighbours stay.
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", "\"a\\u{2028}b\\u{2029}\""},
      {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9", "\"\\u{202a}\\u{202e}\\u{2066}\\u{2069}\""},
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPart) {
  EXPECT_EQ(utf8_lossy(""), "");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  const std::string r = "\xEF\xBF\xBD";
  // 0xC0 can start no valid sequence, so it is replaced alone and the b after it survives.
  EXPECT_EQ(utf8_lossy("a\xC0" "b"), "a" + r + "b");
  EXPECT_EQ(utf8_lossy("\xE2\x9C"), r);                // truncated sequence: one replacement
  // The byte that breaks a sequence is not swallowed: the two-byte stump becomes one replacement
  // and x is read afresh.
  EXPECT_EQ(utf8_lossy("\xE2\x9C" "x"), r + "x");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r);    // surrogate: lead refused at its second byte
  // F4 90 would encode a value above U+10FFFF, so F4 is refused at its second byte; the three
  // continuation bytes left over are then replaced one by one, which makes four.
  EXPECT_EQ(utf8_lossy("\xF4\x90\x80\x80"), r + r + r + r);
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(FromConnectionError, MapsEachTransportError) {
  using E = p2p::ConnectionError;
  using K = E::Kind;
  EXPECT_EQ(CR::from_connection_error(E::application_closed(7, {'b', 'y', 'e'})), CR::peer_closed(7, "bye"));
  EXPECT_EQ(CR::from_connection_error(E::application_closed(0, {})), CR::peer_closed(0, ""));
  // The peer's reason is raw bytes, so it goes through the lossy conversion: 0xff becomes U+FFFD.
  EXPECT_EQ(CR::from_connection_error(E::application_closed(1, {'a', 0xff, 'b'})), CR::peer_closed(1, "a\xEF\xBF\xBD" "b"));
  EXPECT_EQ(CR::from_connection_error(E::of(K::Reset)), CR::reset());
  EXPECT_EQ(CR::from_connection_error(E::of(K::TimedOut)), CR::timed_out());
  EXPECT_EQ(CR::from_connection_error(E::of(K::LocallyClosed)), CR::locally_closed());
  // Errors without a variant of their own become Other and keep the transport's full text. The
  // transport's connection_closed is among them; only application_closed yields PeerClosed.
  for (const auto& e : {E::of(K::VersionMismatch), E::transport_error(0x12a, "bad key"), E::connection_closed(3, {}),
                        E::of(K::CidsExhausted)}) {
    EXPECT_EQ(CR::from_connection_error(e), CR::other(e.display()));
  }
}

TEST(FromDatagram, MapsEachSendError) {
  using D = p2p::SendDatagramError;
  EXPECT_EQ(LattisError::from_datagram({D::Kind::UnsupportedByPeer, {}}, 10, 1200), LattisError::datagrams_unsupported());
  EXPECT_EQ(LattisError::from_datagram({D::Kind::Disabled, {}}, 10, std::nullopt), LattisError::datagrams_unsupported());
  EXPECT_EQ(LattisError::from_datagram({D::Kind::TooLarge, {}}, 5000, 1200), LattisError::datagram_too_large(5000, 1200));
  // A missing path limit is reported as 0, not as an error of another kind.
  EXPECT_EQ(LattisError::from_datagram({D::Kind::TooLarge, {}}, 5000, std::nullopt).display(),
            "datagram of 5000 bytes exceeds the 0-byte path limit");
  // A lost connection is mapped through its inner cause, and the size and limit arguments leave no
  // trace in the result.
  auto lost = LattisError::from_datagram(
      {D::Kind::ConnectionLost, p2p::ConnectionError::of(p2p::ConnectionError::Kind::TimedOut)}, 1, 1200);
  EXPECT_EQ(lost, LattisError::connection_closed(CR::timed_out()));
}

}  // namespace
}  // namespace mirel::lattis_ffi
