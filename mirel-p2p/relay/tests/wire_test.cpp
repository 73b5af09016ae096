/*
 * Checks the relay's wire format from both ends: frames built by the encoders are fed to a
 * Decoder, and hand-made headers show what it refuses. The decoder tests rely on three outcomes of
 * next(): a frame, an empty optional when more bytes are needed, or an error that lasts. The other
 * tests cover the signed registration message and the HTTP upgrade exchange that names the
 * protocol. Each test builds its own decoder and inputs, so their order doesn't matter.
 */
#include "mirel/p2p/relay/wire.hpp"

#include <gtest/gtest.h>
#include <nettle/eddsa.h>

#include <string>
#include <vector>

#include "mirel/p2p/relay/signing.hpp"

namespace mirel::p2p::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

NodeId node_of(std::uint8_t fill) {
  NodeId n{};
  n.fill(fill);
  return n;
}

// Builds a bare frame header by hand, independent of the encoders: one type byte, then the payload
// length in four bytes, lowest first. A length of 0x0102 gives the bytes 02 01 00 00 after the
// type.
Bytes header(std::uint8_t type, std::uint32_t length) {
  return {type, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

// Feeds the bytes in slices of `chunk` and collects the frames. The last slice may be shorter: 10
// bytes with a chunk of 4 go in as 4, 4 and 2. The chunk must not be zero, or the loop would never
// advance.
std::vector<Frame> decode_all(const Bytes& bytes, std::size_t chunk) {
  Decoder d;
  std::vector<Frame> out;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    d.feed(std::span(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
    // One slice can complete several frames, so the decoder is drained until it asks for more
    // bytes or fails.
    while (true) {
      auto f = d.next();
      EXPECT_TRUE(f.has_value());
      if (!f || !*f) break;
      out.push_back(std::move(**f));
    }
  }
  // The input ends on a frame boundary, so bytes left over would mean that the decoder lost its
  // place.
  EXPECT_EQ(d.buffered(), 0u);
  return out;
}

TEST(RelayWire, EveryFrameRoundTripsWhateverTheChunking) {
  Challenge ch{};
  ch.fill(7);
  Signature sig{};
  sig.fill(9);
  Bytes packet(kMaxPacket, 0x5a);
  Bytes small{1, 2, 3};
  std::array<std::uint8_t, kPingSize> ping{1, 2, 3, 4, 5, 6, 7, 8};

  // Each row pairs encoder output with the frame it should decode to. Send appears twice, with a
  // small packet and with the largest one allowed.
  std::vector<std::pair<Bytes, Frame>> table = {
      {encode_challenge(ch), {FrameType::Challenge, {}, Bytes(ch.begin(), ch.end())}},
      {encode_register(node_of(1), sig), {FrameType::Register, node_of(1), Bytes(sig.begin(), sig.end())}},
      {encode_registered(), {FrameType::Registered, {}, {}}},
      {encode_send(node_of(2), small), {FrameType::Send, node_of(2), small}},
      {encode_send(node_of(2), packet), {FrameType::Send, node_of(2), packet}},
      {encode_recv(node_of(3), small), {FrameType::Recv, node_of(3), small}},
      {encode_peer_gone(node_of(4)), {FrameType::PeerGone, node_of(4), {}}},
      {encode_ping(ping), {FrameType::Ping, {}, Bytes(ping.begin(), ping.end())}},
      {encode_pong(ping), {FrameType::Pong, {}, Bytes(ping.begin(), ping.end())}},
      {encode_goodbye(), {FrameType::Goodbye, {}, {}}},
  };
  // All frames are joined into one stream, so the decoder must also find where one ends and the
  // next begins.
  Bytes stream;
  std::vector<Frame> expected;
  for (auto& [bytes, frame] : table) {
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    expected.push_back(frame);
  }
  // The largest packet fills the payload limit exactly, so that limit has to count the node id in
  // front of the packet as well.
  EXPECT_EQ(encode_send(node_of(2), packet).size(), kHeaderSize + kMaxPayload);
  // The sizes hit different split points: single bytes, one byte short of a five-byte header,
  // exactly a header, a larger block, and everything at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(decode_all(stream, chunk), expected);
  }
}

TEST(RelayWire, BadHeadersAreRefusedBeforeThePayloadArrives) {
  struct Case {
    std::uint8_t type;
    std::uint32_t length;
    DecodeError error;
  };
  // The lengths sit close to what is accepted. A Challenge is 32 bytes, so 31 and 33 fail; a
  // Register is a 32-byte id and a 64-byte signature, so 95 fails. The length 0xffffffff must give
  // TooLarge and not wrap round when sizes are added.
  const Case cases[] = {
      {0, 0, DecodeError::UnknownType},
      {10, 0, DecodeError::UnknownType},
      {255, 4, DecodeError::UnknownType},
      {4, kMaxPayload + 1, DecodeError::TooLarge},
      {5, 0xffffffffu, DecodeError::TooLarge},
      {1, 31, DecodeError::WrongSize},
      {1, 33, DecodeError::WrongSize},
      {2, 95, DecodeError::WrongSize},
      {3, 1, DecodeError::WrongSize},
      {4, 32, DecodeError::WrongSize},  // a Send without a packet
      {5, 10, DecodeError::WrongSize},
      {6, 0, DecodeError::WrongSize},
      {7, 0, DecodeError::WrongSize},
      {8, 9, DecodeError::WrongSize},
      {9, 1, DecodeError::WrongSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << "/" << c.length);
    Decoder d;
    d.feed(header(c.type, c.length));  // header only: the refusal must not wait for a payload
    auto r = d.next();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // A valid frame after the error must not revive the decoder: once a header is refused, there
    // is no known place to resume in the stream.
    d.feed(encode_registered());  // stays failed
    EXPECT_FALSE(d.next().has_value());
  }
}

TEST(RelayWire, ATruncatedFrameIsIncompleteNotAFrame) {
  auto bytes = encode_send(node_of(1), Bytes(100, 1));
  // The cuts fall before any byte, inside the header, right after it, and one byte before the end
  // of the payload.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, kHeaderSize, bytes.size() - 1}) {
    Decoder d;
    d.feed(std::span(bytes).first(cut));
    auto r = d.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    // Nothing may be consumed before the frame is whole, not even a complete header, so the
    // buffered count equals the bytes fed.
    EXPECT_EQ(d.buffered(), cut);
  }
}

TEST(RelayWire, RegistrationMessageBindsLabelUrlAndChallenge) {
  Challenge ch{};
  ch.fill(0xab);
  auto msg = registration_message("http://127.0.0.1:9/", ch);
  // The separators are added as single characters because a "\0" literal would append nothing.
  // They keep the label, URL and challenge apart, so that text can't move from one to the next and
  // give the same message.
  std::string expected_text = std::string("mirel-relay/1 register") + '\0' + "http://127.0.0.1:9/" + '\0' +
                              std::string(ch.size(), '\xab');
  EXPECT_EQ(std::string(msg.begin(), msg.end()), expected_text);
}

TEST(RelayWire, SignatureVerifiesOnlyForItsKeyUrlAndChallenge) {
  // Fixed secrets give the same keys on each run. The public keys come straight from nettle, so
  // the signing code is checked against an independent derivation.
  std::array<std::uint8_t, 32> secret{};
  secret.fill(3);
  std::array<std::uint8_t, 32> other_secret{};
  other_secret.fill(4);
  NodeId id{}, other_id{};
  nettle_ed25519_sha512_public_key(id.data(), secret.data());
  nettle_ed25519_sha512_public_key(other_id.data(), other_secret.data());
  Challenge ch{}, ch2{};
  ch.fill(1);
  ch2.fill(2);
  auto sig = sign_registration(secret, "https://relay.example/", ch);
  // The first check is the valid case; the refusals after it each change one thing: the key, the
  // URL, the challenge, then a single bit of the signature.
  EXPECT_TRUE(verify_registration(id, "https://relay.example/", ch, sig));
  EXPECT_FALSE(verify_registration(other_id, "https://relay.example/", ch, sig));
  EXPECT_FALSE(verify_registration(id, "https://other.example/", ch, sig));
  EXPECT_FALSE(verify_registration(id, "https://relay.example/", ch2, sig));
  auto bad = sig;
  bad[10] ^= 1;
  EXPECT_FALSE(verify_registration(id, "https://relay.example/", ch, bad));
}

TEST(RelayWire, UpgradeRequestsAndResponses) {
  auto req = upgrade_request("/relay", "127.0.0.1:80");
  ASSERT_TRUE(find_head_end(req));
  // The head end is the offset just past the blank line, so for a request with no body it equals
  // the whole length.
  EXPECT_EQ(*find_head_end(req), req.size());
  EXPECT_EQ(parse_upgrade_request(req).value_or("?"), "/relay");
  EXPECT_TRUE(parse_upgrade_response(upgrade_response()).has_value());
  EXPECT_FALSE(parse_upgrade_response(upgrade_refusal()).has_value());
  EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n"));

  // The accepted request shows that header names and the protocol token ignore case, and that
  // Connection may be a list. The refused ones include a missing Upgrade or Connection header,
  // another protocol, the wrong method or HTTP version, a target without a leading slash and a
  // head over the size limit.
  const std::pair<std::string, bool> requests[] = {
      {"GET / HTTP/1.1\r\nupgrade: Mirel-Relay/1\r\nConnection: keep-alive, upgrade\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nUpgrade: mirel-relay/1\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nUpgrade: mirel-relay/1\r\nConnection: Upgrade\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nUpgrade: mirel-relay/1\r\nConnection: Upgrade\r\n\r\n", false},
      {"GET relay HTTP/1.1\r\nUpgrade: mirel-relay/1\r\nConnection: Upgrade\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nno colon\r\nUpgrade: mirel-relay/1\r\nConnection: Upgrade\r\n\r\n", false},
      {std::string("GET / HTTP/1.1\r\nX: \0\r\nUpgrade: mirel-relay/1\r\nConnection: Upgrade\r\n\r\n", 67), false},
      {"GET / HTTP/1.1\r\nUpgrade: mirel-relay/1\r\nConnection: Upgrade\r\nX: " + std::string(kMaxUpgradeHead, 'a') +
           "\r\n\r\n",
       false},
  };
  for (const auto& [text, ok] : requests) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(parse_upgrade_request(text).has_value(), ok);
  }
  EXPECT_FALSE(parse_upgrade_response("HTTP/1.1 200 OK\r\nUpgrade: mirel-relay/1\r\n\r\n").has_value());
  // Status 1010 starts with 101, so a parser comparing only the first three digits would wrongly
  // accept it.
  EXPECT_FALSE(parse_upgrade_response("HTTP/1.1 1010 x\r\nUpgrade: mirel-relay/1\r\n\r\n").has_value());
  EXPECT_FALSE(parse_upgrade_response("HTTP/1.1 101 x\r\nUpgrade: websocket\r\n\r\n").has_value());
}

}  // namespace
}  // namespace mirel::p2p::relay
