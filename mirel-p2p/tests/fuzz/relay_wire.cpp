// The relay link's decoders: the incremental frame decoder and the upgrade head parsers.
// The input's first byte chooses what the rest is (a frame stream, a request head or a
// response head) and how it is cut into reads; the next two choose a cut point. Feeding the
// bytes whole, cut in two or in small reads must give the same frames and the same fault;
// every frame taken re-encodes to the very bytes it came from, and a header is refused, with
// the reason it shows, exactly when it is faulty.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/p2p/relay/wire.hpp"

using namespace mirel::p2p::relay;

namespace {

using Bytes = std::span<const std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<Frame> frames;
  std::optional<DecodeError> error;
  std::size_t buffered = 0;
  bool operator==(const Outcome&) const = default;
};

// Feeds `stream` in reads that end at `cuts` (ascending), taking frames out after each read
// as the link does.
Outcome decode(Bytes stream, const std::vector<std::size_t>& cuts) {
  Outcome o;
  Decoder d;
  std::size_t fed = 0;
  auto drain = [&] {
    while (!o.error) {
      auto next = d.next();
      if (!next) {
        o.error = next.error();
        return;
      }
      if (!*next) return;
      o.frames.push_back(std::move(**next));
    }
  };
  for (std::size_t cut : cuts) {
    d.feed(stream.subspan(fed, cut - fed));
    fed = cut;
    drain();
  }
  d.feed(stream.subspan(fed));
  drain();
  o.buffered = o.error ? 0 : d.buffered();
  return o;
}

std::vector<std::uint8_t> reencode(const Frame& f) {
  auto sized = [&](std::size_t n) { check(f.data.size() == n); };
  switch (f.type) {
    case FrameType::Challenge: {
      sized(kChallengeSize);
      Challenge c;
      std::copy(f.data.begin(), f.data.end(), c.begin());
      return encode_challenge(c);
    }
    case FrameType::Register: {
      sized(kSignatureSize);
      Signature s;
      std::copy(f.data.begin(), f.data.end(), s.begin());
      return encode_register(f.node, s);
    }
    case FrameType::Registered:
      sized(0);
      return encode_registered();
    case FrameType::Send:
    case FrameType::Recv:
      check(!f.data.empty() && f.data.size() <= kMaxPacket);
      return f.type == FrameType::Send ? encode_send(f.node, f.data) : encode_recv(f.node, f.data);
    case FrameType::PeerGone:
      sized(0);
      return encode_peer_gone(f.node);
    case FrameType::Ping:
    case FrameType::Pong: {
      sized(kPingSize);
      std::array<std::uint8_t, kPingSize> p;
      std::copy(f.data.begin(), f.data.end(), p.begin());
      return f.type == FrameType::Ping ? encode_ping(p) : encode_pong(p);
    }
    case FrameType::Goodbye:
      sized(0);
      return encode_goodbye();
  }
  std::abort();
}

// The fault a frame header shows, judged apart from the decoder.
std::optional<DecodeError> header_fault(std::uint8_t type, std::uint32_t length) {
  if (type == 0 || type > 9) return DecodeError::UnknownType;
  if (length > kMaxPayload) return DecodeError::TooLarge;
  constexpr std::array<std::uint32_t, 10> kFixed = {0, kChallengeSize, kNodeIdSize + kSignatureSize, 0, 0, 0,
                                                    kNodeIdSize, kPingSize, kPingSize, 0};
  const auto t = static_cast<FrameType>(type);
  if (t == FrameType::Send || t == FrameType::Recv) {
    return length > kNodeIdSize ? std::nullopt : std::optional{DecodeError::WrongSize};
  }
  return length == kFixed[type] ? std::nullopt : std::optional{DecodeError::WrongSize};
}

void frames(Bytes stream, std::size_t cut, std::size_t step) {
  Outcome whole = decode(stream, {});
  check(decode(stream, {cut}) == whole);
  std::vector<std::size_t> reads;
  for (std::size_t at = step; at < stream.size(); at += step) reads.push_back(at);
  check(decode(stream, reads) == whole);

  // The frames are the stream's bytes, in order, each exactly as the encoder writes it.
  std::size_t at = 0;
  for (const Frame& f : whole.frames) {
    auto bytes = reencode(f);
    check(bytes.size() <= stream.size() - at && std::equal(bytes.begin(), bytes.end(), stream.begin() + at));
    at += bytes.size();
  }
  // What is left starts with an incomplete header, or with a header that is judged as
  // soon as it is whole: a fault exactly when the header is faulty, with its reason.
  std::size_t rest = stream.size() - at;
  if (rest < kHeaderSize) {
    check(!whole.error && whole.buffered == rest);
    return;
  }
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::uint32_t{stream[at + 1 + i]} << (8 * i);
  check(whole.error == header_fault(stream[at], length));
  if (!whole.error) check(whole.buffered == rest && rest < kHeaderSize + length);
}

// Reads a head as the relay and the client do: reads until the blank line, at most
// kMaxUpgradeHead bytes before giving up; the head then goes to `parse`.
template <typename Parse>
auto read_head(std::string_view bytes, std::size_t cut, Parse parse) -> std::optional<decltype(parse(bytes))> {
  std::string head;
  std::size_t fed = 0;
  std::optional<std::size_t> end;
  for (std::size_t upto : {cut, bytes.size()}) {
    head.append(bytes.substr(fed, upto - fed));
    fed = upto;
    if ((end = find_head_end(head))) break;
    if (head.size() > kMaxUpgradeHead) return std::nullopt;
  }
  if (!end) return std::nullopt;
  return parse(std::string_view(head).substr(0, *end));
}

bool clean_head(std::string_view head) {
  return head.size() <= kMaxUpgradeHead &&
         std::ranges::none_of(head, [](char c) { return c == 0 || static_cast<unsigned char>(c) >= 0x80; });
}

void request(std::string_view bytes, std::size_t cut) {
  auto whole = read_head(bytes, bytes.size(), parse_upgrade_request);
  check(read_head(bytes, cut, parse_upgrade_request) == whole);
  if (!whole || !*whole) return;
  const std::string& path = **whole;
  auto end = *find_head_end(bytes);
  check(clean_head(bytes.substr(0, end)) && bytes.starts_with("GET " + path + " HTTP/1.1\r\n"));
  check(!path.empty() && path.front() == '/' && path.find(' ') == std::string::npos);
  // What a node would send for that path is accepted with the same path.
  auto again = parse_upgrade_request(upgrade_request(path, "relay.test"));
  check(again && *again == path);
}

void response(std::string_view bytes, std::size_t cut) {
  auto whole = read_head(bytes, bytes.size(), parse_upgrade_response);
  check(read_head(bytes, cut, parse_upgrade_response) == whole);
  if (!whole || !*whole) return;
  check(clean_head(bytes.substr(0, *find_head_end(bytes))));
  // The status is 101 itself, not a longer number that starts with it.
  check(bytes.starts_with("HTTP/1.1 101\r\n") || bytes.starts_with("HTTP/1.1 101 "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0] & 0x03;
  const std::size_t step = 1 + (data[0] >> 2);
  Bytes stream(data + 3, size - 3);
  const std::size_t cut = (std::size_t{data[1]} | std::size_t{data[2]} << 8) % (stream.size() + 1);
  std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
  switch (mode) {
    case 1:
      request(text, cut);
      break;
    case 2:
      response(text, cut);
      break;
    default:
      frames(stream, cut, step);
      break;
  }
  return 0;
}
