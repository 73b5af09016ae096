// QUIC facility benchmark on loopback:
//  - one stream carrying 256 MiB in 64 KiB frames, against a plain UDP blast of the same
//    bytes through the same socket calls (batched UDP_SEGMENT sends, recvmmsg) in the same
//    run, which is the ceiling of this machine's loopback;
//  - connection set-up time, full handshake and 0-RTT.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 on Asio's coroutine frames

#include <arpa/inet.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "mirel/p2p/quic/facility.hpp"
#include "udp_socket.hpp"

using namespace mirel::p2p;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// An exact multiple of kFrame: 4096 frames of 64 KiB make 256 MiB. Keep it so, because the run
// counts as complete only when the received total equals kTotal exactly.
constexpr size_t kTotal = 256u << 20;
constexpr size_t kFrame = 64u << 10;
constexpr size_t kPacket = 1452;  // the largest QUIC packet on this path

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// Decimal gigabits, unlike the binary MiB printed beside them. The 8.0 makes the arithmetic
// floating point, so large byte counts cannot overflow.
double gbit(size_t bytes, double s) { return bytes * 8.0 / s / 1e9; }

SecretKey key(uint8_t seed) {
  std::array<uint8_t, 32> b;
  b.fill(seed);
  return SecretKey(b);
}

// Port 0 lets the system pick a free port, so several endpoints can live side by side; the seed
// fixes the key, and main gives the server and its two kinds of client different ones.
EndpointConfig config(uint8_t seed, bool accept) {
  EndpointConfig c{key(seed), {"mirel-quic/1"}, RelayMode::disabled(), {}, {}, {}, accept, true};
  c.bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  return c;
}

// The ceiling: the same bytes as UDP datagrams of QUIC's packet size, no protocol.
double udp_blast() {
  using namespace mirel::p2p::quic::detail;
  // The port stays zero, so one address serves both binds and each socket gets its own port; the
  // real destination is then read back from rx.
  SockAddr any{};
  auto* in = reinterpret_cast<sockaddr_in*>(any.addr());
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  any.len = sizeof(sockaddr_in);
  auto rx = UdpSocket::bind(any, true);
  auto tx = UdpSocket::bind(any, true);
  if (!rx || !tx) return 0;
  SockAddr dest = rx->local();
  std::atomic<size_t> received{0};
  std::atomic<bool> done{false};
  // Not atomic: only the reader writes it, and it is read here only after the join.
  Clock::time_point last_rx{};
  std::thread reader([&] {
    std::vector<RecvSlot> slots(32);
    for (auto& s : slots) s.buf.resize(2048);
    while (!done.load()) {
      size_t n = rx->recv_batch(slots);
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      size_t got = 0;
      for (size_t i = 0; i < n; ++i) got += slots[i].len;
      received += got;
      last_rx = Clock::now();
    }
  });
  std::vector<uint8_t> packet(kPacket, 0x5a);
  auto t0 = Clock::now();
  size_t sent = 0;
  // 65000 / 1452 gives 44 packets, or 63888 bytes, which keeps one segmented send below the 64 KiB
  // limit of a UDP payload.
  const size_t per_batch = 65000 / kPacket;
  while (sent < kTotal) {
    SendBatch b;
    b.dest = dest;
    b.segment = kPacket;
    // Whole packets only, so the last one passes kTotal: 184873 packets make 140 bytes more than
    // 256 MiB. The percentage below is therefore taken against sent, not kTotal.
    for (size_t i = 0; i < per_batch && sent < kTotal; ++i, sent += kPacket) {
      b.data.insert(b.data.end(), packet.begin(), packet.end());
      ++b.count;
    }
    while (!tx->send(b)) std::this_thread::yield();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the reader drain
  done = true;
  reader.join();
  // Measured up to the last batch that arrived, so the 200 ms drain pause does not lower the rate.
  double s = secs(last_rx - t0);
  std::printf("udp blast:   sent %zu MiB, received %zu MiB (%.1f%%) in %.3f s: %.2f Gbit/s received\n", sent >> 20,
              received.load() >> 20, 100.0 * received.load() / sent, s, gbit(received.load(), s));
  return gbit(received.load(), s);
}

// Reads the stream to its end; counts the bytes, and those that are not what was sent.
awaitable<std::pair<size_t, size_t>> drain(std::shared_ptr<Connection> s) {
  auto bi = co_await s->accept_bi();
  if (!bi) co_return std::pair<size_t, size_t>{0, 0};
  std::vector<uint8_t> buf(256 << 10);
  size_t total = 0, wrong = 0;
  for (;;) {
    auto n = co_await bi->recv->read_some(buf);
    // An error and the end of the stream both stop here; the caller tells them apart only by a
    // total that falls short.
    if (!n || !*n) co_return std::pair{total, wrong};
    total += **n;
    // Only the first n bytes belong to this read; the rest of the buffer may hold older data.
    wrong += static_cast<size_t>(std::count_if(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n),
                                               [](uint8_t b) { return b != 0xa5; }));
  }
}

awaitable<void> send_all(std::shared_ptr<Connection> c) {
  auto bi = co_await c->open_bi();
  if (!bi) co_return;
  for (size_t off = 0; off < kTotal; off += kFrame) {
    // A failed write returns without finishing the stream; nothing is reported here, and the check
    // on the drained bytes has to show it.
    if (!co_await bi->send->write_all(Bytes(kFrame, 0xa5))) co_return;
  }
  (void)bi->send->finish();
}

}  // namespace

int main() {
  asio::io_context io;
  // Without this guard both threads could leave io.run() before the first coroutine is posted.
  auto work = asio::make_work_guard(io);
  std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
  // Blocks the calling thread until the coroutine ends. That also keeps the temporary lambdas
  // passed below, and what they capture by reference, alive while their coroutines run. Call it
  // from main, not from an io thread, which it would hold up.
  auto run = [&](auto aw) { return asio::co_spawn(io, std::move(aw), asio::use_future).get(); };
  auto facility = quic::make_facility();
  auto server = *run(facility->bind(io.get_executor(), config(1, true)));
  EndpointAddr at{server->node_id(), {}};
  for (auto& a : server->addrs()) at.addrs.insert(a);

  // Set-up: a fresh client endpoint per full handshake (no ticket); one endpoint for 0-RTT.
  constexpr int kRounds = 30;
  double full_ms = 0, early_ms = 0, verdict_ms = 0, rtt_ms = 0, accept_ms = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto client = *run(facility->bind(io.get_executor(), config(2, false)));
    // Started after the bind, so only the dial and the handshake are timed.
    auto t0 = Clock::now();
    auto c = run([&]() -> awaitable<std::shared_ptr<Connection>> {
      auto connecting = co_await client->connect(at, "mirel-quic/1");
      auto est = co_await (*connecting)->handshake();
      co_return est->connection;
    }());
    full_ms += secs(Clock::now() - t0) * 1e3;
    (void)run(server->accept());
    c->close(0, {});
    run(client->close());
  }
  auto client = *run(facility->bind(io.get_executor(), config(3, false)));
  // One round more than kRounds: the first has no ticket from an earlier dial and is left out of
  // the sums, leaving 30 measured.
  for (int i = 0; i <= kRounds; ++i) {
    auto t0 = Clock::now();
    Clock::time_point usable, verdict, accepted;
    auto c = run([&]() -> awaitable<std::shared_ptr<Connection>> {
      auto connecting = co_await client->connect(at, "mirel-quic/1");
      auto early = (*connecting)->zero_rtt();
      usable = Clock::now();
      auto est = co_await (*connecting)->handshake();
      verdict = Clock::now();
      co_return est->connection;
    }());
    auto s = *run(server->accept());
    accepted = Clock::now();
    // A round trip so the ticket has arrived before the next dial.
    run([&]() -> awaitable<void> {
      // The write has to come before the accept below, since a QUIC peer learns of a stream only
      // when something is sent on it.
      auto bi = co_await c->open_bi();
      (void)co_await bi->send->write_all(Bytes(1, 1));
      auto in = co_await s->accept_bi();
      (void)co_await in->send->write_all(Bytes(1, 2));
      Bytes one(1);
      (void)co_await bi->recv->read_exact(one);
    }());
    if (i > 0) {
      early_ms += secs(usable - t0) * 1e3;
      verdict_ms += secs(verdict - t0) * 1e3;
      // Counted from the server's accept, so it covers opening and accepting the stream as well as
      // the two bytes.
      rtt_ms += secs(Clock::now() - accepted) * 1e3;
      accept_ms += secs(accepted - verdict) * 1e3;
    }
    c->close(0, {});
  }
  std::printf("set-up:      full handshake %.3f ms; 0-RTT usable after %.3f ms, verdict after %.3f ms,"
              " accepted at the peer %.3f ms later, then a 1-byte round trip %.3f ms; mean of %d;"
              " goal: full <= 5 ms (%s)\n",
              full_ms / kRounds, early_ms / kRounds, verdict_ms / kRounds, accept_ms / kRounds, rtt_ms / kRounds,
              kRounds, full_ms / kRounds <= 5.0 ? "met" : "not met");

  // Throughput.
  auto c = run([&]() -> awaitable<std::shared_ptr<Connection>> {
    auto connecting = co_await client->connect(at, "mirel-quic/1");
    auto est = co_await (*connecting)->handshake();
    co_return est->connection;
  }());
  auto s = *run(server->accept());
  auto t0 = Clock::now();
  // Started without waiting, so the reader runs beside the sender; with nobody reading, flow
  // control could stall send_all for good.
  auto got = asio::co_spawn(io, drain(s), asio::use_future);
  run(send_all(c));
  // Waits for the reader, so the time runs to the last byte read, not the last one written.
  auto [total, wrong] = got.get();
  double qs = secs(Clock::now() - t0);
  const bool complete = total == kTotal && wrong == 0;
  double quic_gbit = complete ? gbit(total, qs) : 0;
  if (complete) {
    std::printf("quic stream: %zu MiB in %zu KiB frames in %.3f s: %.2f Gbit/s\n", total >> 20, kFrame >> 10, qs,
                quic_gbit);
  } else {
    std::printf("quic stream: INCOMPLETE: %zu of %zu bytes arrived, %zu of them wrong; no rate\n", total, kTotal, wrong);
  }
  c->close(0, {});
  run(client->close());
  run(server->close());
  // Run after the QUIC endpoints are closed, so the two measurements do not compete for the
  // loopback.
  double udp_gbit = udp_blast();
  if (complete)
    std::printf("ratio quic/udp: %.2f (earlier runs, one heap block per received frame: 0.11-0.16); goal: quic >= 1 "
                "Gbit/s (%s)\n",
                udp_gbit > 0 ? quic_gbit / udp_gbit : 0.0, quic_gbit >= 1.0 ? "met" : "not met");
  // Both threads must leave io.run() before the joins can return, and destroying an unjoined
  // thread would end the program.
  work.reset();
  io.stop();
  t1.join();
  t2.join();
  return 0;
}
