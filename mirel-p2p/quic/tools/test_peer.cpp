// mirel-p2p-test-peer: a scriptable QUIC peer for tests of the peer link (the C++ tests and
// the Node module's), built on our QUIC endpoint. Its command line, its standard-input
// commands and its output lines are a contract that tests in other languages rely on: they
// are described whole in kUsage below, which --help prints. Keep them stable; add, never
// change.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <sstream>
#include <string>

#include "mirel/p2p/quic/endpoint.hpp"
#include "mirel/support/encoding.hpp"

using namespace mirel::p2p::quic;
using asio::awaitable;
using asio::use_awaitable;
using Bytes = std::vector<uint8_t>;
// Delivers the error code as part of the result instead of throwing. It is used where a failure is
// an ordinary outcome; operations on plain use_awaitable throw, and in dialling mode main's
// completion handler turns that into a "closed" line.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

// Printed by --help and after every usage error. It is a raw string, so the \xNN in it is literal
// text. Defaults and limits are repeated here by hand and have to be kept in step with Options and
// kPiece.
constexpr const char* kUsage = R"USAGE(usage: mirel-p2p-test-peer --secret HEX64 [options]

Accepting mode (the default): accepts QUIC connections and serves channel streams. A
stream's first byte is its tag (the channel's 0x10 + index); after it each direction
carries frames: a 32-bit little-endian length, then that many payload bytes. Frames are
echoed back on the same stream unless --record or --count is given. When the dialler
finishes its direction of a stream, the peer finishes its own after the last echo.
Dialling mode (--dial): connects, sends one "hello" frame on the control channel (tag 10)
and reads its echo, --dial-times times; or, with --send-bytes/--take-bytes, moves a given
amount of data on one channel as a benchmark reference; or, with --handshakes, times full
handshakes one after another from this one running process (the reference for the time a
connect takes).

Options:
  --secret HEX64          the node's 32-byte secret key (required)
  --bind IP:PORT          local UDP address (default 127.0.0.1:0)
  --relay URL             home relay: the peer registers there and is reachable through it
  --alpn NAME             the application protocol (default mirel-quic/1)
  --record                do not echo frames
  --count                 counting mode: neither frame lines nor echoes; frames and bytes
                          are counted (see the "counts" command and the "counted" line)
  --max-frame N           longest frame payload kept and echoed (default 4194304); a longer
                          frame is read and thrown away in 65536-byte pieces
  --max-streams N         streams a dialler may have open towards this peer at once
                          (default 100)
  --close-after N         close each connection after it delivered N frames in all
  --close-on-accept       close each connection as soon as its handshake completed
  --close-code C          application close code of those closes (default 0)
  --close-reason TEXT     close reason of those closes (default empty)
  --idle-timeout-ms MS    advertised idle time-out (default 20000)
  --reject-0rtt           accept resumed sessions but reject their 0-RTT data
  --no-datagrams          do not offer datagrams
  --dial NODEID@IP:PORT   dialling mode: connect to that node
  --dial-times N          dial N times in turn, the later ones resuming (default 1)
  --send-bytes N          dialling: open the --tag channel, send N payload bytes in frames
                          of --frame-size, finish, read until the peer finishes
  --take-bytes N          dialling: open the --tag channel (writing only its tag byte) and
                          read N bytes of frames (length fields included) from the peer
  --tag HEX2              channel tag for --send-bytes/--take-bytes (default 12)
  --frame-size N          frame payload size for --send-bytes (default 65536)
  --handshakes N          dialling: N full handshakes in turn, each from a fresh endpoint
                          of this process with the same key (so none resumes a session),
                          each timed and reported by a "handshake" line, then closed with
                          its endpoint; no stream is opened
  --help                  this text

Output lines (standard output, one per event, in event order):
  ready <node id> <ip:port>         bound and serving (node id: 64 lowercase hex digits)
  accepted <peer node id>           a connection's handshake completed
  stream <tag> early=<true|false>   a peer-opened stream's tag byte arrived; early: its
                                    first bytes came as 0-RTT data
  frame <tag> <len> <hex>           a frame; hex: its first 64 payload bytes
  oversized <tag> <len>             a frame over --max-frame, read and thrown away
  end <tag> fin                     the peer finished the stream between frames
  end <tag> reset <code>            the peer reset the stream
  end <tag> error <text>            the stream failed otherwise (also a partial frame)
  sent <tag> <n>                    a write of n bytes (from a command) was taken by the
                                    transport
  datagram <len> <hex>              a datagram; hex: its first 64 bytes
  counted <frames> <bytes>          counting mode: frames and payload bytes so far
  closed <code> (<reason>)          the peer's application closed the connection
  closed <description>              the connection ended otherwise: "timed out",
                                    "reset by peer", "closed locally: <code> (<reason>)",
                                    "transport error ...", "closed by peer with
                                    transport error ..."
  error <text>                      a command could not be carried out
  dialled <peer node id> zero_rtt=<unavailable|accepted|rejected>
                                    (a dial that fails prints its "closed" line)
  echo <len>                        dialling: the hello frame's echo (payload length)
  done <bytes> <ms>                 dialling with --send-bytes/--take-bytes: bytes moved
                                    and the milliseconds it took
  handshake <ms>                    dialling with --handshakes: one handshake's time from
                                    the start of the dial to its completion, in
                                    milliseconds with three decimals
  path <peer node id> <ip:port|relay URL>
                                    a connection selected another path to the peer
Reasons are printed with bytes below 0x20, 0x7f and the backslash as \xNN.

Commands (standard input, one per line; <tag> is two hex digits as in the stream line and
names the latest stream with that tag):
  close <code> [reason]             close every connection with an application close
  datagram <hex>                    send a datagram on every connection
  frame <tag> <len> [prefix-hex]    send one frame of len payload bytes: the prefix, then
                                    bytes 0x2e up to len; written in pieces of at most
                                    65536 bytes, each reported by a "sent" line
  frames <tag> <count> <size>       send count frames of size bytes 0x2e each
  raw <tag> <hex>                   write the bytes as they are
  finish <tag>                      finish this side of the stream (after queued writes)
  reset <tag> [code]                reset this side of the stream (default code 0)
  stop <tag> [code]                 ask the peer to stop sending (STOP_SENDING)
  pause <tag>                       stop reading the stream (flow control pushes back)
  resume <tag>                      read it again
  counts                            print the "counted" line
  network-change                    the network changed: relay links redial at once and
                                    connections on a relay probe their direct paths
  quit                              close the endpoint and exit (so does end of input)

Exit status: 0; in dialling mode 1 when a dial, the echo or the transfer failed; 2 for a
usage error (with a line on standard error).
)USAGE";

// Upper bound for one filler write and for the buffer that drains oversized frames, so the memory
// for those does not grow with the announced length.
constexpr size_t kPiece = 65536;

// The parsed command line. Its defaults are the ones kUsage promises.
struct Options {
  std::vector<uint8_t> secret;
  asio::ip::udp::endpoint bind{asio::ip::make_address("127.0.0.1"), 0};
  bool record = false;
  bool count = false;
  uint64_t max_frame = 4194304;
  uint64_t max_streams = 100;
  // 0 means the peer does not close on a frame count.
  uint64_t close_after = 0;
  bool close_on_accept = false;
  uint64_t close_code = 0;
  std::string close_reason;
  std::chrono::milliseconds idle{20000};
  bool reject_0rtt = false;
  bool datagrams = true;
  std::string alpn = kAlpn;
  // Being set is what selects dialling mode: main then neither accepts connections nor reads
  // commands.
  std::optional<std::pair<PublicKey, asio::ip::udp::endpoint>> dial;
  int dial_times = 1;
  // Optional, so that "not given" differs from 0, which would run no handshake and succeed.
  std::optional<uint64_t> handshakes;
  std::optional<uint64_t> send_bytes, take_bytes;
  uint8_t tag = 0x12;
  uint64_t frame_size = 65536;
  std::optional<std::string> relay;
};

// Each line goes out in one write to the descriptor without stdio buffering, so a test reading the
// pipe sees it at once and in event order.
void emit(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

// At most 64 bytes, hence 128 hex digits; shorter input is shown whole.
std::string hex_head(std::span<const uint8_t> b) {
  return mirel::support::hex_encode(b.subspan(0, std::min<size_t>(b.size(), 64)));
}

// Two lowercase digits with a leading zero where needed, the form parse_tag() reads back; the
// third character of the buffer is the terminator.
std::string tag_text(uint8_t tag) {
  char t[3];
  std::snprintf(t, sizeof t, "%02x", tag);
  return t;
}

// Peer text as one printable line.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    // The backslash is escaped too, so that a literal \x0a in the peer's text prints as \x5cx0a
    // and cannot be taken for a newline. Bytes from 0x80 up pass unchanged; the loop variable is
    // unsigned so that they do not compare as negative.
    if (ch < 0x20 || ch == 0x7f || ch == '\\') {
      char e[5];
      std::snprintf(e, sizeof e, "\\x%02x", ch);
      out += e;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

// An application close has the form "closed 7 (bye)"; other endings print their description. Both
// go through printable(), so the result stays on one line.
std::string close_line(const ConnectionError& e) {
  if (e.kind == ConnectionError::Kind::ApplicationClose)
    return "closed " + std::to_string(e.code) + " (" + printable(e.reason) + ")";
  return "closed " + printable(e.text());
}

// Brackets set an IPv6 address apart from the port, as in [::1]:4433; parse_addr() accepts the
// same form.
std::string addr_text(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

// Declared noreturn, so callers may use a parsed value right after the check that calls this.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "mirel-p2p-test-peer: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// Inverse of addr_text(). It splits at the last colon, so the colons inside an IPv6 address stay
// with the host: "[::1]:80" gives host ::1 and port 80.
std::optional<asio::ip::udp::endpoint> parse_addr(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(s.substr(0, colon));
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto ps = s.substr(colon + 1);
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The port must be used up to its last character: "80x", an empty port and 65536 are all
  // refused.
  if (ec != std::errc{} || p != ps.data() + ps.size() || port > 65535) return std::nullopt;
  std::error_code aec;
  // Takes numeric addresses; no name lookup happens here.
  auto addr = asio::ip::make_address(host, aec);
  if (aec) return std::nullopt;
  return asio::ip::udp::endpoint(addr, static_cast<uint16_t>(port));
}

// The whole string must be a number in the given base. Empty text, a sign, trailing characters and
// a value beyond 64 bits all give nullopt.
std::optional<uint64_t> to_u64(std::string_view s, int base = 10) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// For command-line values, where a bad number ends the program. Commands use to_u64() instead, so
// a mistyped one does not kill a running peer.
uint64_t parse_u64(const std::string& s, const std::string& what) {
  auto v = to_u64(s);
  if (!v) usage("bad " + what);
  return *v;
}

// Requiring exactly two characters keeps the value at 0xff or below, so the cast loses nothing;
// "1" and "012" are refused.
std::optional<uint8_t> parse_tag(std::string_view s) {
  auto v = s.size() == 2 ? to_u64(s, 16) : std::nullopt;
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

// Goes through the arguments once, left to right; a repeated option overrides its earlier value.
// Rules between options wait until the end, so their order on the command line does not matter.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves i past it, so that a value is not read as an option
    // in the next round.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    // Exits as soon as it is reached, even though no --secret was given.
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--secret") {
      auto b = mirel::support::hex_decode(next());
      if (!b || b->size() != 32) usage("--secret takes 64 hex digits");
      o.secret = *b;
    } else if (a == "--bind") {
      auto ep = parse_addr(next());
      if (!ep) usage("bad --bind address");
      o.bind = *ep;
    } else if (a == "--relay") {
      auto v = next();
      // Parsed here to refuse a bad URL early; the text is what goes on to the endpoint's
      // configuration.
      auto url = mirel::p2p::RelayUrl::parse(v);
      if (!url) usage("bad --relay URL");
      o.relay = url->text();
    } else if (a == "--record") {
      o.record = true;
    } else if (a == "--count") {
      o.count = true;
    } else if (a == "--max-frame") {
      o.max_frame = parse_u64(next(), a);
    } else if (a == "--max-streams") {
      o.max_streams = parse_u64(next(), a);
    } else if (a == "--close-after") {
      o.close_after = parse_u64(next(), a);
    } else if (a == "--close-on-accept") {
      o.close_on_accept = true;
    } else if (a == "--close-code") {
      o.close_code = parse_u64(next(), a);
    } else if (a == "--close-reason") {
      o.close_reason = next();
    } else if (a == "--idle-timeout-ms") {
      o.idle = std::chrono::milliseconds(parse_u64(next(), a));
    } else if (a == "--reject-0rtt") {
      o.reject_0rtt = true;
    } else if (a == "--no-datagrams") {
      o.datagrams = false;
    } else if (a == "--alpn") {
      o.alpn = next();
    } else if (a == "--dial") {
      std::string v = next();
      // Without an '@' the key part is empty and the address nullopt, so one check below covers
      // every malformed form.
      auto at = v.find('@');
      auto key = mirel::support::hex_decode(v.substr(0, at == std::string::npos ? 0 : at));
      auto ep = at == std::string::npos ? std::nullopt : parse_addr(v.substr(at + 1));
      if (!key || key->size() != 32 || !ep) usage("--dial takes NODEID@IP:PORT");
      PublicKey k;
      // The check above has established that there are exactly 32 bytes to copy.
      std::memcpy(k.data(), key->data(), 32);
      o.dial = std::pair{k, *ep};
    } else if (a == "--dial-times") {
      o.dial_times = static_cast<int>(parse_u64(next(), a));
    } else if (a == "--handshakes") {
      o.handshakes = parse_u64(next(), a);
    } else if (a == "--send-bytes") {
      o.send_bytes = parse_u64(next(), a);
    } else if (a == "--take-bytes") {
      o.take_bytes = parse_u64(next(), a);
    } else if (a == "--tag") {
      auto t = parse_tag(next());
      if (!t) usage("--tag takes two hex digits");
      o.tag = *t;
    } else if (a == "--frame-size") {
      o.frame_size = parse_u64(next(), a);
      // A size of 0 would keep dial_transfer() looping without progress, and a larger one would
      // not fit the frame's 32-bit length field.
      if (o.frame_size == 0 || o.frame_size > 0xffffffffu) usage("bad --frame-size");
    } else {
      usage("unknown option " + a);
    }
  }
  if (o.secret.empty()) usage("--secret is required");
  if (o.send_bytes && o.take_bytes) usage("--send-bytes and --take-bytes exclude each other");
  // main starts either the handshake timing or a dial, so a transfer asked for along with
  // --handshakes could not run.
  if (o.handshakes && (o.send_bytes || o.take_bytes)) usage("--handshakes excludes --send-bytes and --take-bytes");
  return o;
}

// A lock for coroutines of one thread: writes of one stream (echoes and commands) go out
// one whole write at a time, in the order they asked.
class WriteLock {
 public:
  // Testing and setting held_ needs no mutex: all coroutines run on one thread, and none can run
  // between the two statements. A coroutine that finds the lock taken queues a timer that does not
  // expire by itself and sleeps until it is cancelled.
  awaitable<void> lock() {
    if (!held_) {
      held_ = true;
      co_return;
    }
    // Shared between the queue and this coroutine, because unlock() takes it off the queue while
    // the wait on it is still pending.
    auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  asio::steady_timer::time_point::max());
    waiters_.push_back(t);
    // The cancelled wait completes with an error by design; the tuple form keeps that from being
    // thrown.
    co_await t->async_wait(use_tuple);  // woken by unlock(), which hands the lock over
  }
  void unlock() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // held_ stays true during the hand-over. A coroutine that calls lock() after this and before
    // the woken one has resumed therefore queues up behind it instead of slipping in.
    auto t = waiters_.front();
    waiters_.pop_front();
    t->cancel();
  }

 private:
  bool held_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// One stream the peer is serving.
struct Channel {
  Connection conn;
  // Lets report_close() drop the streams of one connection and leave those of others.
  uint64_t conn_id = 0;  // which of the peer's connections
  Stream s;
  uint8_t tag = 0;
  WriteLock writes;
  // Looked at before each frame header and each piece of an oversized frame; a read already in
  // progress is not interrupted.
  bool paused = false;
  std::shared_ptr<asio::steady_timer> resume;  // cancelled when reading resumes
};

// State shared by the coroutines through shared pointers. One thread runs them all, so the members
// need no locking; what has to be guarded is a write that spans a suspension, and WriteLock does
// that.
struct Peer {
  Options opt;
  EndpointConfig config;  // what `ep` was bound with
  Endpoint ep;
  // A list, because report_close() keeps an iterator to its own element while other connections
  // come and go.
  std::list<Connection> conns;                        // connections not yet ended
  // The latest stream of each tag, kept for commands until its connection ends (its write
  // side may still be used after the peer's side has ended).
  std::map<uint8_t, std::shared_ptr<Channel>> streams;
  uint64_t next_conn_id = 0;
  // Totals over all connections of the process, in counting mode.
  uint64_t counted_frames = 0, counted_bytes = 0;
};

// Writes `data` under the channel's lock; a command write reports itself with a "sent" line.
awaitable<bool> write_piece(Channel& ch, Bytes data, bool report) {
  // Taken before the data is moved away. The function does not lock: the caller must hold
  // ch.writes, unless it is the channel's sole writer as dial_transfer() is.
  size_t n = data.size();
  auto [ec] = co_await ch.s.async_write(std::move(data), use_tuple);
  if (ec) {
    emit("error write on " + tag_text(ch.tag) + ": " + ec.message());
    co_return false;
  }
  if (report) emit("sent " + tag_text(ch.tag) + " " + std::to_string(n));
  co_return true;
}

// Lowest byte first: 5000 is 0x1388 and becomes 88 13 00 00.
void put_len(Bytes& b, uint32_t len) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
}

// One frame: length, prefix, then filler bytes, in pieces of at most kPiece bytes.
awaitable<bool> write_frame(Channel& ch, uint32_t len, Bytes prefix, bool report) {
  // A prefix longer than the frame is cut, so left below cannot wrap.
  if (prefix.size() > len) prefix.resize(len);
  Bytes piece;
  put_len(piece, len);
  piece.insert(piece.end(), prefix.begin(), prefix.end());
  uint64_t left = len - prefix.size();
  for (;;) {
    // The length and prefix count towards the first piece. With len 70000 and no prefix, the first
    // piece is 4 + 65532 bytes and the second the remaining 4468. With len 0 a single write of the
    // 4 length bytes ends the loop.
    size_t fill = static_cast<size_t>(std::min<uint64_t>(left, kPiece > piece.size() ? kPiece - piece.size() : 0));
    piece.insert(piece.end(), fill, 0x2e);
    left -= fill;
    if (!co_await write_piece(ch, std::move(piece), report)) co_return false;
    if (left == 0) co_return true;
    // The vector was moved from, so it is replaced by one known to be empty.
    piece = Bytes();
  }
}

awaitable<void> wait_resumed(std::shared_ptr<Channel> ch) {
  // Checks again after each wake-up, because a new pause command may arrive before the woken
  // coroutine runs. Each round waits on a fresh timer, which the resume command cancels.
  while (ch->paused) {
    ch->resume = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    co_await ch->resume->async_wait(use_tuple);
  }
}

// Used for --close-after and --close-on-accept; the close command brings its own code and reason.
void close_conn(Connection& c, const Options& o) { c.close(o.close_code, o.close_reason); }

// The "end" line of a stream whose read failed; `inside` when a frame had begun.
std::string end_line(const Channel& ch, const std::error_code& ec, bool inside) {
  std::string t = tag_text(ch.tag);
  // An end of stream is clean just between frames; after part of a header or payload it is
  // reported as an error.
  if (ec == asio::error::eof && !inside) return "end " + t + " fin";
  if (ec == asio::error::eof) return "end " + t + " error stream finished inside a frame";
  if (ec == Errc::stream_reset) return "end " + t + " reset " + std::to_string(ch.s.peer_reset_code().value_or(0));
  return "end " + t + " error " + ec.message();
}

// Reads frames until the stream or connection ends. Each round is header, payload, report, echo.
// The `frames` counter belongs to the connection and is shared by its streams, so --close-after
// counts over all of them.
awaitable<void> serve_frames(std::shared_ptr<Peer> peer, std::shared_ptr<Channel> ch, std::shared_ptr<uint64_t> frames) {
  const Options& o = peer->opt;
  Stream& s = ch->s;
  const std::string t = tag_text(ch->tag);
  for (;;) {
    co_await wait_resumed(ch);
    uint8_t lenb[4];
    auto [ec, n] = co_await s.async_read_exact(lenb, use_tuple);
    if (ec) {
      // n tells a finish between frames from one inside the 4-byte header: 0 bytes read means no
      // frame had begun.
      emit(end_line(*ch, ec, n != 0));
      if (ec == asio::error::eof && n == 0) {
        co_await ch->writes.lock();  // after the last echo
        s.finish();
        ch->writes.unlock();
      }
      co_return;
    }
    // Widened before shifting: a byte is promoted to int, and shifting a value of 0x80 or more by
    // 24 would reach its sign bit.
    uint32_t len = uint32_t(lenb[0]) | uint32_t(lenb[1]) << 8 | uint32_t(lenb[2]) << 16 | uint32_t(lenb[3]) << 24;
    // A frame of exactly max_frame bytes is still kept.
    if (len > o.max_frame) {
      // Never allocate what a header announces beyond the cap: drain it piece by piece.
      Bytes sink(std::min<uint64_t>(len, kPiece));
      for (uint64_t left = len; left > 0;) {
        // A pause therefore takes effect in the middle of a large frame too.
        co_await wait_resumed(ch);
        std::span<uint8_t> part(sink.data(), static_cast<size_t>(std::min<uint64_t>(left, sink.size())));
        auto [dec, got] = co_await s.async_read_exact(part, use_tuple);
        if (dec) {
          emit(end_line(*ch, dec, true));
          co_return;
        }
        left -= got;
      }
      emit("oversized " + t + " " + std::to_string(len));
      continue;
    }
    // The check above limits this allocation to max_frame bytes.
    Bytes payload(len);
    auto [pec, got] = co_await s.async_read_exact(payload, use_tuple);
    if (pec) {
      emit(end_line(*ch, pec, true));
      co_return;
    }
    if (o.count) {
      ++peer->counted_frames;
      peer->counted_bytes += len;
    } else {
      // Printed before the echo is written, so the line is there even when the echo then fails.
      emit("frame " + t + " " + std::to_string(len) + " " + hex_head(payload));
      if (!o.record) {
        // Length and payload go out in one write under the lock, so that a commanded write cannot
        // land between them.
        Bytes out(lenb, lenb + 4);
        out.insert(out.end(), payload.begin(), payload.end());
        co_await ch->writes.lock();
        bool ok = co_await write_piece(*ch, std::move(out), false);
        ch->writes.unlock();
        if (!ok) co_return;
      }
    }
    // Counted after the echo was written, so the last frame's echo is handed to the transport
    // before the close. Oversized frames have left the loop round earlier and do not count.
    // Testing for equality closes once.
    if (o.close_after && ++*frames == o.close_after) close_conn(ch->conn, o);
  }
}

awaitable<void> serve_stream(std::shared_ptr<Peer> peer, Connection c, uint64_t conn_id, Stream s,
                             std::shared_ptr<uint64_t> frames) {
  uint8_t tag = 0;
  auto [ec, n] = co_await s.async_read_exact(std::span(&tag, 1), use_tuple);
  // A stream that ends before its tag prints nothing and is not registered.
  if (ec) co_return;
  auto ch = std::make_shared<Channel>();
  ch->conn = c;
  ch->conn_id = conn_id;
  ch->s = s;
  ch->tag = tag;
  // Registered before the line below is printed, so a test that has seen "stream" can command the
  // tag at once. An older stream with the same tag is still served by its own coroutine, but
  // commands no longer reach it.
  peer->streams[tag] = ch;  // commands name the latest stream of a tag
  emit("stream " + tag_text(tag) + " early=" + (s.is_early() ? "true" : "false"));
  co_await serve_frames(peer, ch, frames);
}

awaitable<void> serve_datagrams(std::shared_ptr<Peer> peer, Connection c) {
  for (;;) {
    // Runs until receiving fails, for example because the connection ended.
    auto [ec, d] = co_await c.async_recv_datagram(use_tuple);
    if (ec) co_return;
    emit("datagram " + std::to_string(d.size()) + " " + hex_head(d));
    // The result is dropped: datagrams are unreliable, and a lost echo is no failure of the peer.
    if (!peer->opt.record && !peer->opt.count) (void)c.send_datagram(d);
  }
}

awaitable<void> report_close(std::shared_ptr<Peer> peer, std::list<Connection>::iterator it, uint64_t conn_id) {
  // A copy, because erasing the list element below destroys the handle that `it` points to.
  Connection c = *it;
  auto [ec, why] = co_await c.async_wait_closed(use_tuple);
  emit(close_line(why));
  // Gives a counting test its totals when the connection ends, without a counts command.
  if (peer->opt.count) emit("counted " + std::to_string(peer->counted_frames) + " " + std::to_string(peer->counted_bytes));
  // An ended connection is let go, with its streams.
  peer->conns.erase(it);
  // Compares the connection, not the tag: a later connection may have taken over the tag, and its
  // stream has to stay.
  std::erase_if(peer->streams, [&](const auto& kv) { return kv.second->conn_id == conn_id; });
}

awaitable<void> serve_conn(std::shared_ptr<Peer> peer, Connection c) {
  // Printed before the coroutines below start, so it precedes their lines about this connection.
  emit("accepted " + node_id_text(c.remote_node_id()));
  auto ex = co_await asio::this_coro::executor;
  const uint64_t conn_id = peer->next_conn_id++;
  peer->conns.push_back(c);
  // The iterator names the element just appended; report_close() removes exactly that one.
  asio::co_spawn(ex, report_close(peer, std::prev(peer->conns.end()), conn_id), asio::detached);
  asio::co_spawn(ex, serve_datagrams(peer, c), asio::detached);
  // The closing watcher is already spawned, so this close is reported like any other. The loop
  // below then ends at its first failing accept.
  if (peer->opt.close_on_accept) close_conn(c, peer->opt);
  // One counter per connection, handed to each of its streams.
  auto frames = std::make_shared<uint64_t>(0);
  for (;;) {
    auto [ec, s] = co_await c.async_accept_bi(use_tuple);
    if (ec) co_return;
    // Each stream has its own coroutine, so a paused or slow one does not hold up the others.
    asio::co_spawn(ex, serve_stream(peer, c, conn_id, s, frames), asio::detached);
  }
}

awaitable<void> accept_loop(std::shared_ptr<Peer> peer) {
  for (;;) {
    // An error here ends accepting, while connections already accepted go on in their own
    // coroutines.
    auto [ec, c] = co_await peer->ep.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serve_conn(peer, c), asio::detached);
  }
}

// A command that writes: runs on its own, so reading the next command never waits for it.
awaitable<void> run_write(std::shared_ptr<Channel> ch, std::function<awaitable<bool>(Channel&)> job) {
  // The job is a parameter and so lives in this coroutine's frame. That matters because a lambda
  // coroutine reads its captures from the lambda object, which must outlive it. The result is
  // ignored, as write_piece() has already reported an error.
  co_await ch->writes.lock();
  co_await job(*ch);
  ch->writes.unlock();
}

// Carries out one line without suspending. Writes and finishes are only spawned here and queue on
// the stream's lock; the other commands take effect before it returns. Verbs that name no stream
// come first.
void command(std::shared_ptr<Peer> peer, const std::string& line, const asio::any_io_executor& ex) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "close") {
    // Stays 0 when no code follows the verb, and the reason is then empty too.
    uint64_t code = 0;
    in >> code;
    std::string reason;
    // The rest of the line, spaces included.
    std::getline(in >> std::ws, reason);
    for (auto& c : peer->conns) c.close(code, reason);
    return;
  }
  if (verb == "datagram") {
    std::string hex;
    in >> hex;
    auto d = mirel::support::hex_decode(hex);
    if (!d) return emit("error bad hex");
    for (auto& c : peer->conns) (void)c.send_datagram(*d);
    return;
  }
  if (verb == "network-change") return peer->ep.network_change();
  if (verb == "counts") {
    return emit("counted " + std::to_string(peer->counted_frames) + " " + std::to_string(peer->counted_bytes));
  }
  // From here on a stream tag is required, so a new verb without one has to be handled above. An
  // unknown verb with no valid tag is reported here.
  std::string tagword;
  in >> tagword;
  auto tag = parse_tag(tagword);
  if (!tag) return emit("error bad command: " + line);
  auto it = peer->streams.find(*tag);
  if (it == peer->streams.end()) return emit("error no stream " + tagword);
  // The shared pointer keeps the channel alive for spawned writes even if its connection ends and
  // the map entry goes.
  std::shared_ptr<Channel> ch = it->second;
  std::vector<std::string> args;
  for (std::string w; in >> w;) args.push_back(w);
  // Argument i as a number; `dflt` when it is absent, 0 and false when it is no number.
  bool args_ok = true;
  // Clears args_ok instead of returning an error, so a command can read all its numbers and check
  // once: "reset 12" gives 0, "reset 12 x" a bad command.
  auto num = [&](size_t i, std::optional<uint64_t> dflt) -> uint64_t {
    auto v = i < args.size() ? to_u64(args[i]) : dflt;
    if (!v) args_ok = false;
    return v.value_or(0);
  };
  if (verb == "frame" || verb == "frames" || verb == "raw") {
    std::function<awaitable<bool>(Channel&)> job;
    if (verb == "frame") {
      // No default, so a missing length is an error.
      uint64_t len = num(0, std::nullopt);
      auto prefix = mirel::support::hex_decode(args.size() > 1 ? args[1] : "");
      if (!args_ok || len > 0xffffffffu || !prefix) return emit("error bad command: " + line);
      // Captures by value, because the job runs after this function and its locals are gone.
      job = [len = static_cast<uint32_t>(len), p = *prefix](Channel& c) -> awaitable<bool> {
        co_return co_await write_frame(c, len, p, true);
      };
    } else if (verb == "frames") {
      uint64_t count = num(0, std::nullopt);
      uint64_t size = num(1, std::nullopt);
      if (!args_ok || size > 0xffffffffu) return emit("error bad command: " + line);
      // The lock is held for the whole command, so echoes and later writes wait until the last of
      // the count frames is out. A failed write ends the rest.
      job = [count, size = static_cast<uint32_t>(size)](Channel& c) -> awaitable<bool> {
        for (uint64_t i = 0; i < count; ++i)
          if (!co_await write_frame(c, size, {}, true)) co_return false;
        co_return true;
      };
    } else {
      auto bytes = mirel::support::hex_decode(args.empty() ? "" : args[0]);
      if (!bytes || bytes->empty()) return emit("error bad command: " + line);
      // Written as given, without a length field, so a test can send broken or partial frames.
      job = [b = *bytes](Channel& c) -> awaitable<bool> { co_return co_await write_piece(c, b, true); };
    }
    asio::co_spawn(ex, run_write(ch, std::move(job)), asio::detached);
    return;
  }
  if (verb == "finish") {
    // After the writes already asked for.
    std::function<awaitable<bool>(Channel&)> job = [](Channel& c) -> awaitable<bool> {
      // Run as a job under the lock, so it comes after the writes queued before it.
      c.s.finish();
      co_return true;
    };
    asio::co_spawn(ex, run_write(ch, std::move(job)), asio::detached);
    return;
  }
  uint64_t code = num(0, 0);
  if (!args_ok) return emit("error bad command: " + line);
  // Reset and stop skip the write lock and act at once, even while writes are queued.
  if (verb == "reset") return ch->s.reset(code);
  if (verb == "stop") return ch->s.stop_sending(code);
  if (verb == "pause") {
    ch->paused = true;
    return;
  }
  if (verb == "resume") {
    ch->paused = false;
    // Null as long as no read has had to wait. The flag is cleared first, since the woken
    // wait_resumed() tests it again.
    if (ch->resume) ch->resume->cancel();
    return;
  }
  emit("error bad command: " + line);
}

// Reads commands line by line. "quit" and the end of input take the same way out: close the
// endpoint, then stop the loop, which lets main return.
awaitable<void> stdin_loop(std::shared_ptr<Peer> peer, asio::io_context& io) {
  auto ex = co_await asio::this_coro::executor;
  // Works on a duplicate, so that destroying the descriptor object does not close the process's
  // standard input.
  asio::posix::stream_descriptor in(ex, ::dup(0));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', use_tuple);
    if (ec) break;
    // n counts the newline, which n - 1 leaves off. More than one line may have been read; the
    // rest stays in the buffer for the next round.
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 1);
    buf.consume(n);
    if (line == "quit") break;
    command(peer, line, ex);
  }
  // Must come before io.stop(): once the loop stops, nothing more can be sent to the peers.
  co_await peer->ep.async_close(std::chrono::seconds(2), use_tuple);
  io.stop();
}

// ---- dialling mode ---------------------------------------------------------------------

// The control channel's tag, then one frame "hello".
Bytes hello_frame() {
  Bytes b(10);
  // Contains zero bytes, so it is copied by count and not as a C string: 1 tag, 4 length and 5
  // text bytes are 10.
  const char text[] = "\x10\x05\0\0\0hello";
  std::memcpy(b.data(), text, 10);
  return b;
}

// Takes the stream opened before the handshake. If the early data was rejected, that stream is
// dead, so the hello goes once more on a new one; otherwise it is already on its way.
awaitable<bool> dial_hello(Connection& c, Stream s) {
  const Bytes hello = hello_frame();
  if (c.zero_rtt() == ZeroRtt::Rejected) {
    s = co_await c.async_open_bi(use_awaitable);
    co_await s.async_write(hello, use_awaitable);
  }
  // The echo comes without the tag: 4 length bytes and 5 of payload, so n - 4 prints "echo 5".
  Bytes back(9);
  auto [rec, n] = co_await s.async_read_exact(back, use_tuple);
  if (rec) co_return false;
  emit("echo " + std::to_string(n - 4));
  co_return true;
}

awaitable<bool> dial_transfer(std::shared_ptr<Peer> peer, Connection& c) {
  const Options& o = peer->opt;
  auto s = co_await c.async_open_bi(use_awaitable);
  // The clock starts after the handshake and the opening of the stream, so "done" gives the time
  // of the transfer alone.
  auto t0 = std::chrono::steady_clock::now();
  Channel ch;
  ch.s = s;
  ch.tag = o.tag;
  if (!co_await write_piece(ch, Bytes(1, o.tag), false)) co_return false;
  uint64_t moved = 0;
  Bytes sink(kPiece);
  if (o.send_bytes) {
    for (uint64_t left = *o.send_bytes; left > 0;) {
      // The last frame carries what is left: 1000000 bytes make 15 frames of 65536 and one of
      // 16960.
      auto len = static_cast<uint32_t>(std::min(left, o.frame_size));
      if (!co_await write_frame(ch, len, {}, false)) co_return false;
      left -= len;
    }
    moved = *o.send_bytes;
    s.finish();
    // Until the peer finishes (after its last echo) or ends: every byte has then arrived.
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(sink, use_tuple);
      // The serving peer finishes its side once it has read ours to the end, so this is the
      // acknowledgement that stops the clock. Echoes read on the way are thrown away.
      if (ec == asio::error::eof) break;
      if (ec) co_return false;
    }
  } else {
    while (moved < *o.take_bytes) {
      // Asks for no more than is still due, so moved ends exactly at the requested number.
      std::span<uint8_t> part(sink.data(), static_cast<size_t>(std::min<uint64_t>(*o.take_bytes - moved, sink.size())));
      auto [ec, n] = co_await s.async_read_some(part, use_tuple);
      if (ec) co_return false;
      moved += n;
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  emit("done " + std::to_string(moved) + " " + std::to_string(ms));
  co_return true;
}

// Dials in turn on one endpoint, so a later dial can resume with a ticket from an earlier one.
// Returns the exit status; a connect or open that throws is handled in main.
awaitable<int> dial(std::shared_ptr<Peer> peer) {
  auto [node, addr] = *peer->opt.dial;
  const bool transfer = peer->opt.send_bytes || peer->opt.take_bytes;
  int rc = 0;
  for (int i = 0; i < peer->opt.dial_times; ++i) {
    std::vector<asio::ip::udp::endpoint> addrs(1, addr);
    auto c = co_await peer->ep.async_connect(node, addrs, peer->opt.alpn, use_awaitable);
    Stream s;
    // Written before the handshake is awaited, which is what lets the hello of a resumed dial
    // travel as 0-RTT data.
    if (!transfer) {
      s = co_await c.async_open_bi(use_awaitable);
      const Bytes hello = hello_frame();
      // Early data the peer refuses before this write is taken fails it; the hello then
      // goes on a new stream after the handshake (dial_hello).
      auto [wec] = co_await s.async_write(hello, use_tuple);
      if (wec && wec != Errc::early_data_rejected) throw std::system_error(wec);
    }
    auto [ec] = co_await c.async_handshake(use_tuple);
    if (ec) {
      // The connection's own close error says more than the operation's error code and is
      // preferred when there is one.
      emit(c.close_error() ? close_line(*c.close_error()) : "closed " + ec.message());
      co_return 1;
    }
    const char* z = c.zero_rtt() == ZeroRtt::Accepted ? "accepted" : c.zero_rtt() == ZeroRtt::Rejected ? "rejected"
                                                                                                        : "unavailable";
    emit("dialled " + node_id_text(c.remote_node_id()) + " zero_rtt=" + z);
    bool ok = transfer ? co_await dial_transfer(peer, c) : co_await dial_hello(c, s);
    if (!ok) {
      // The remaining dials still run, but the process ends with status 1.
      rc = 1;
      if (auto e = c.close_error()) emit(close_line(*e));  // what the peer's close said
    }
    c.close(0, "done");
  }
  co_return rc;
}

// Milliseconds with three decimals (outside the coroutines: g++ 12 cannot keep an array in
// a coroutine frame).
std::string ms_text(std::chrono::steady_clock::duration d) {
  char ms[32];
  // Rounds to microseconds: 1234567 ns prints as 1.235.
  std::snprintf(ms, sizeof ms, "%.3f", std::chrono::duration<double, std::milli>(d).count());
  return ms;
}

// Full handshakes, each on an endpoint bound for it (binding is not timed): from the start
// of the dial to the handshake's completion, as a dialling application would wait.
awaitable<int> time_handshakes(std::shared_ptr<Peer> peer) {
  const auto& [node, addr] = *peer->opt.dial;
  auto ex = co_await asio::this_coro::executor;
  // A copy that keeps the secret key, so the server sees the same node id for each handshake.
  EndpointConfig config = peer->config;
  config.bind_address.port(0);  // beside the first endpoint, whose address --bind may fix
  for (uint64_t i = 0; i < *peer->opt.handshakes; ++i) {
    // A new endpoint per round starts without a session ticket, which makes every handshake a full
    // one.
    auto ep = Endpoint::bind(config, ex);
    if (!ep) {
      emit("closed bind: " + ep.error().display_chain());
      co_return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<asio::ip::udp::endpoint> addrs(1, addr);
    auto c = co_await ep->async_connect(node, addrs, peer->opt.alpn, use_awaitable);
    auto [ec] = co_await c.async_handshake(use_tuple);
    // Read before anything is printed or checked, so output does not enter the measured time.
    auto t1 = std::chrono::steady_clock::now();
    if (ec) {
      emit(c.close_error() ? close_line(*c.close_error()) : "closed " + ec.message());
      co_return 1;
    }
    emit("handshake " + ms_text(t1 - t0));
    c.close(0, "done");
    // Waits for the close, so that the previous endpoint's traffic does not run into the next
    // measurement.
    co_await ep->async_close(std::chrono::seconds(2), use_tuple);
  }
  co_return 0;
}

// Ending of dialling mode; a coroutine of its own because the completion handler that starts it
// cannot await.
awaitable<void> close_and_stop(std::shared_ptr<Peer> p, asio::io_context& io) {
  co_await p->ep.async_close(std::chrono::seconds(2), use_tuple);
  io.stop();
}

}  // namespace

// Binds the endpoint, prints "ready", then runs one of two modes on a single-threaded loop until a
// coroutine stops it: accepting with commands from standard input, or dialling, whose result
// becomes the exit status.
int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  asio::io_context io;
  EndpointConfig cfg;
  cfg.secret_key = opt.secret;
  cfg.bind_address = opt.bind;
  cfg.alpns = {opt.alpn};
  cfg.accept_incoming = !opt.dial;
  cfg.accept_early_data = !opt.reject_0rtt;
  cfg.transport.max_idle_timeout = opt.idle;
  cfg.transport.datagrams = opt.datagrams;
  // The limit concerns streams opened towards this peer, so a dialler keeps the transport's own
  // default.
  if (!opt.dial) cfg.transport.max_streams_bidi = opt.max_streams;
  if (opt.relay) cfg.relays = {*opt.relay};
  cfg.on_path_selected = [](const PublicKey& node, const PathInfo& path) {
    emit("path " + node_id_text(node) + " " + (path.is_direct() ? addr_text(path.direct) : path.relay));
  };
  auto ep = Endpoint::bind(cfg, io.get_executor());
  if (!ep) {
    std::fprintf(stderr, "mirel-p2p-test-peer: %s\n", ep.error().display_chain().c_str());
    return 1;
  }
  auto peer = std::make_shared<Peer>();
  // opt is moved from here on; cfg has been filled from it above, and the coroutines read
  // peer->opt.
  peer->opt = std::move(opt);
  peer->config = cfg;
  peer->ep = *ep;
  // The socket is bound by now, so the line carries the real port even when port 0 was asked for.
  emit("ready " + node_id_text(peer->ep.node_id()) + " " + addr_text(peer->ep.local_address()));
  int rc = 0;
  if (peer->opt.dial) {
    // Runs when the dialling coroutine ends, by result or by exception. The references to rc, peer
    // and io stay valid because main is still inside io.run(). An exception gives status 1 and a
    // "closed" line.
    asio::co_spawn(io, peer->opt.handshakes ? time_handshakes(peer) : dial(peer), [&](std::exception_ptr e, int r) {
      rc = e ? 1 : r;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          emit(std::string("closed ") + ex.what());
        }
      }
      // Needed after success and failure alike, as it is what stops the loop.
      asio::co_spawn(io, close_and_stop(peer, io), asio::detached);
    });
  } else {
    asio::co_spawn(io, accept_loop(peer), asio::detached);
    // Accepting and reading commands take turns on the one thread, which is why command() must not
    // block.
    asio::co_spawn(io, stdin_loop(peer, io), asio::detached);
  }
  // Returns once one of the closing coroutines has called io.stop(). rc stays 0 in accepting mode.
  io.run();
  return rc;
}
