// mirel-p2p-test-peer: a scriptable QUIC peer for tests of the peer link, built on our
// facility. It accepts connections and echoes or records channel frames and datagrams,
// closes with a given code, can advertise a short idle time-out and accept or reject
// 0-RTT; with --dial it is the dialling side instead.
//
// Output, one line per event on standard output:
//   ready <node id> <address>
//   accepted <peer node id>
//   stream <tag as two hex digits> early=<true|false>
//   frame <tag> <length> <payload as hex, first 64 bytes>
//   datagram <length> <payload as hex, first 64 bytes>
//   dialled <peer node id> zero_rtt=<unavailable|accepted|rejected>
//   echo <length>
//   closed <description>
// Standard input takes commands, one per line: "close <code> <reason>", "datagram <hex>",
// "quit". End of input also quits.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include "mirel/p2p/quic/endpoint.hpp"
#include "mirel/support/encoding.hpp"

using namespace mirel::p2p::quic;
using asio::awaitable;
using asio::use_awaitable;
using Bytes = std::vector<uint8_t>;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

struct Options {
  std::vector<uint8_t> secret;
  asio::ip::udp::endpoint bind{asio::ip::make_address("127.0.0.1"), 0};
  bool record = false;  // record instead of echo
  uint64_t close_after = 0;  // close each connection after this many frames (0: never)
  uint64_t close_code = 0;
  std::string close_reason;
  std::chrono::milliseconds idle{20000};
  bool reject_0rtt = false;
  bool datagrams = true;
  std::string alpn = kAlpn;
  // Dialling mode: connect to this peer, send one frame on a channel, read the echo.
  std::optional<std::pair<PublicKey, asio::ip::udp::endpoint>> dial;
  int dial_times = 1;
};

std::mutex out_mu;
void emit(const std::string& line) {
  std::lock_guard lk(out_mu);
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

std::string hex_head(const Bytes& b) {
  return mirel::support::hex_encode(std::span(b.data(), std::min<size_t>(b.size(), 64)));
}

std::string addr_text(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "mirel-p2p-test-peer: %s\n"
               "usage: mirel-p2p-test-peer --secret HEX64 [--bind IP:PORT] [--record] [--close-after N]\n"
               "       [--close-code C] [--close-reason TEXT] [--idle-timeout-ms MS] [--reject-0rtt]\n"
               "       [--no-datagrams] [--alpn NAME] [--dial NODEID@IP:PORT [--dial-times N]]\n",
               why.c_str());
  std::exit(2);
}

std::optional<asio::ip::udp::endpoint> parse_addr(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(s.substr(0, colon));
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto ps = s.substr(colon + 1);
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ec != std::errc{} || p != ps.data() + ps.size() || port > 65535) return std::nullopt;
  std::error_code aec;
  auto addr = asio::ip::make_address(host, aec);
  if (aec) return std::nullopt;
  return asio::ip::udp::endpoint(addr, static_cast<uint16_t>(port));
}

uint64_t parse_u64(const std::string& s, const char* what) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) usage(std::string("bad ") + what);
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--secret") {
      auto b = mirel::support::hex_decode(next());
      if (!b || b->size() != 32) usage("--secret takes 64 hex digits");
      o.secret = *b;
    } else if (a == "--bind") {
      auto ep = parse_addr(next());
      if (!ep) usage("bad --bind address");
      o.bind = *ep;
    } else if (a == "--record") {
      o.record = true;
    } else if (a == "--close-after") {
      o.close_after = parse_u64(next(), "--close-after");
    } else if (a == "--close-code") {
      o.close_code = parse_u64(next(), "--close-code");
    } else if (a == "--close-reason") {
      o.close_reason = next();
    } else if (a == "--idle-timeout-ms") {
      o.idle = std::chrono::milliseconds(parse_u64(next(), "--idle-timeout-ms"));
    } else if (a == "--reject-0rtt") {
      o.reject_0rtt = true;
    } else if (a == "--no-datagrams") {
      o.datagrams = false;
    } else if (a == "--alpn") {
      o.alpn = next();
    } else if (a == "--dial") {
      std::string v = next();
      auto at = v.find('@');
      auto key = mirel::support::hex_decode(v.substr(0, at == std::string::npos ? 0 : at));
      auto ep = at == std::string::npos ? std::nullopt : parse_addr(v.substr(at + 1));
      if (!key || key->size() != 32 || !ep) usage("--dial takes NODEID@IP:PORT");
      PublicKey k;
      std::memcpy(k.data(), key->data(), 32);
      o.dial = std::pair{k, *ep};
    } else if (a == "--dial-times") {
      o.dial_times = static_cast<int>(parse_u64(next(), "--dial-times"));
    } else {
      usage("unknown option " + a);
    }
  }
  if (o.secret.empty()) usage("--secret is required");
  return o;
}

struct Peer {
  Options opt;
  Endpoint ep;
  std::mutex mu;
  std::vector<Connection> conns;  // guarded by mu
};

awaitable<void> serve_stream(std::shared_ptr<Peer> peer, Connection c, Stream s, std::shared_ptr<uint64_t> frames) {
  try {
    Bytes tag(1);
    co_await s.async_read_exact(tag, use_awaitable);
    char tagtext[3];
    std::snprintf(tagtext, sizeof tagtext, "%02x", tag[0]);
    emit(std::string("stream ") + tagtext + " early=" + (s.is_early() ? "true" : "false"));
    for (;;) {
      uint8_t lenb[4];
      co_await s.async_read_exact(lenb, use_awaitable);
      uint32_t len = uint32_t(lenb[0]) | uint32_t(lenb[1]) << 8 | uint32_t(lenb[2]) << 16 | uint32_t(lenb[3]) << 24;
      Bytes payload(len);
      co_await s.async_read_exact(payload, use_awaitable);
      emit(std::string("frame ") + tagtext + " " + std::to_string(len) + " " + hex_head(payload));
      if (!peer->opt.record) {
        Bytes out(lenb, lenb + 4);
        out.insert(out.end(), payload.begin(), payload.end());
        co_await s.async_write(std::move(out), use_awaitable);
      }
      if (peer->opt.close_after && ++*frames == peer->opt.close_after)
        c.close(peer->opt.close_code, peer->opt.close_reason);
    }
  } catch (const std::system_error&) {
    // The stream ended (finished, reset or the connection went away).
  }
}

awaitable<void> serve_datagrams(std::shared_ptr<Peer> peer, Connection c) {
  try {
    for (;;) {
      auto d = co_await c.async_recv_datagram(use_awaitable);
      emit("datagram " + std::to_string(d.size()) + " " + hex_head(d));
      if (!peer->opt.record) (void)c.send_datagram(d);
    }
  } catch (const std::system_error&) {
  }
}

awaitable<void> report_close(Connection c) {
  auto [ec, why] = co_await c.async_wait_closed(use_tuple);
  emit("closed " + why.text());
}

awaitable<void> serve_conn(std::shared_ptr<Peer> peer, Connection c) {
  emit("accepted " + node_id_text(c.remote_node_id()));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, serve_datagrams(peer, c), asio::detached);
  asio::co_spawn(ex, report_close(c), asio::detached);
  auto frames = std::make_shared<uint64_t>(0);
  try {
    for (;;) {
      auto s = co_await c.async_accept_bi(use_awaitable);
      asio::co_spawn(ex, serve_stream(peer, c, s, frames), asio::detached);
    }
  } catch (const std::system_error&) {
  }
}

awaitable<void> accept_loop(std::shared_ptr<Peer> peer) {
  try {
    for (;;) {
      auto c = co_await peer->ep.async_accept(use_awaitable);
      {
        std::lock_guard lk(peer->mu);
        peer->conns.push_back(c);
      }
      asio::co_spawn(co_await asio::this_coro::executor, serve_conn(peer, c), asio::detached);
    }
  } catch (const std::system_error&) {
  }
}

// The control channel's tag, then one frame "hello".
Bytes hello_frame() {
  Bytes b(10);
  const char text[] = "\x10\x05\0\0\0hello";
  std::memcpy(b.data(), text, 10);
  return b;
}

awaitable<void> close_and_stop(std::shared_ptr<Peer> p, asio::io_context& io) {
  co_await p->ep.async_close(std::chrono::seconds(2), use_tuple);
  io.stop();
}

awaitable<int> dial(std::shared_ptr<Peer> peer) {
  auto [node, addr] = *peer->opt.dial;
  int rc = 0;
  for (int i = 0; i < peer->opt.dial_times; ++i) {
    std::vector<asio::ip::udp::endpoint> addrs(1, addr);
    auto c = co_await peer->ep.async_connect(node, addrs, peer->opt.alpn, use_awaitable);
    auto s = co_await c.async_open_bi(use_awaitable);
    const Bytes hello = hello_frame();
    co_await s.async_write(hello, use_awaitable);
    auto [ec] = co_await c.async_handshake(use_tuple);
    if (ec) {
      emit("closed " + (c.close_error() ? c.close_error()->text() : ec.message()));
      co_return 1;
    }
    const char* z = c.zero_rtt() == ZeroRtt::Accepted ? "accepted" : c.zero_rtt() == ZeroRtt::Rejected ? "rejected"
                                                                                                        : "unavailable";
    emit("dialled " + node_id_text(c.remote_node_id()) + " zero_rtt=" + z);
    if (c.zero_rtt() == ZeroRtt::Rejected) {
      s = co_await c.async_open_bi(use_awaitable);
      co_await s.async_write(hello, use_awaitable);
    }
    Bytes back(9);
    auto [rec, n] = co_await s.async_read_exact(back, use_tuple);
    if (rec) rc = 1;
    else emit("echo " + std::to_string(n - 4));
    c.close(0, "done");
  }
  co_return rc;
}

awaitable<void> stdin_loop(std::shared_ptr<Peer> peer, asio::io_context& io) {
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(0));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', use_tuple);
    if (ec) break;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 1);
    buf.consume(n);
    if (line == "quit") break;
    std::vector<Connection> conns;
    {
      std::lock_guard lk(peer->mu);
      conns = peer->conns;
    }
    if (line.rfind("close ", 0) == 0) {
      auto rest = line.substr(6);
      auto sp = rest.find(' ');
      uint64_t code = 0;
      std::from_chars(rest.data(), rest.data() + (sp == std::string::npos ? rest.size() : sp), code);
      std::string reason = sp == std::string::npos ? "" : rest.substr(sp + 1);
      for (auto& c : conns) c.close(code, reason);
    } else if (line.rfind("datagram ", 0) == 0) {
      auto d = mirel::support::hex_decode(line.substr(9));
      if (d)
        for (auto& c : conns) (void)c.send_datagram(*d);
    }
  }
  co_await peer->ep.async_close(std::chrono::seconds(2), use_tuple);
  io.stop();
}

}  // namespace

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
  auto ep = Endpoint::bind(cfg, io.get_executor());
  if (!ep) {
    std::fprintf(stderr, "mirel-p2p-test-peer: %s\n", ep.error().display_chain().c_str());
    return 1;
  }
  auto peer = std::make_shared<Peer>();
  peer->opt = std::move(opt);
  peer->ep = *ep;
  emit("ready " + node_id_text(peer->ep.node_id()) + " " + addr_text(peer->ep.local_address()));
  int rc = 0;
  if (peer->opt.dial) {
    asio::co_spawn(io, dial(peer), [&](std::exception_ptr e, int r) {
      rc = e ? 1 : r;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          emit(std::string("closed ") + ex.what());
        }
      }
      asio::co_spawn(io, close_and_stop(peer, io), asio::detached);
    });
  } else {
    asio::co_spawn(io, accept_loop(peer), asio::detached);
    asio::co_spawn(io, stdin_loop(peer, io), asio::detached);
  }
  io.run();
  std::fflush(stdout);
  return rc;
}
