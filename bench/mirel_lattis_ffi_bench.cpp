// Cost of the peer-link core's per-frame receive path against the cost of one bare
// coroutine suspension on the same runtime:
//   - the charge of a frame: ReceiveBudget acquire + commit, and the give-back;
//   - the channel reader's wait for a charge that has room (the charge raced with the
//     retire signal), and the race itself when the pool is full and the signal wins;
//   - the fleet lookup's answer for a known peer.
// Prints nanoseconds per operation and the ratio to the reference measured in this run.
#include <chrono>
#include <cstdio>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "mirel/lattis_ffi/peer_hints.hpp"
#include "mirel/lattis_ffi/receive_budget.hpp"
#include "mirel/lattis_ffi/runtime.hpp"

using namespace mirel::lattis_ffi;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 200000;

template <typename T>
T block_on(asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(runtime().executor()), std::move(body), asio::use_future).get();
}

asio::awaitable<double> bare_suspensions() {
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

asio::awaitable<double> charges(ReceiveBudget budget) {
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto charge = receive_charge(LattisChannel::Rpc, 100);
    auto granted = co_await budget.acquire(charge.kind, charge.amount);
    granted->commit();
    (void)budget.release(charge.kind, charge.amount);
  }
  co_return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

asio::awaitable<double> reader_waits(ReceiveBudget budget, std::shared_ptr<Notify> retire) {
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    auto charge = receive_charge(LattisChannel::Streams, 1000);
    auto wait = co_await budget.acquire_unless_retired(charge.kind, charge.amount, *retire);
    if (auto* granted = std::get_if<ReceiveBudget::Granted>(&wait)) granted->commit();
    (void)budget.release(charge.kind, charge.amount);
  }
  co_return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
}

// The slow path: a full pool, and the retire signal ends each wait.
asio::awaitable<double> retired_waits(ReceiveBudget full) {
  Notify retire;
  auto start = Clock::now();
  for (int i = 0; i < kRounds / 20; ++i) {
    retire.notify_one();
    auto wait = co_await full.acquire_unless_retired(ReceiveBudgetKind::Data, 256, retire);
    if (!std::holds_alternative<ReceiveBudget::Retired>(wait)) std::puts("unexpected");
  }
  co_return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (kRounds / 20);
}

asio::awaitable<void> fill(ReceiveBudget budget) {
  auto all = co_await budget.acquire(ReceiveBudgetKind::Data, 4194560);
  all->commit();
}

double lookups() {
  auto hints = std::make_shared<PeerHints>();
  std::array<std::uint8_t, 32> id{};
  id[0] = 7;
  mirel::p2p::PublicKey node(id);
  hints->set(node, *mirel::p2p::RelayUrl::parse("https://relay.example"),
             {asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.2"), 7000)}, 0);
  FleetLookup fleet(hints, mirel::p2p::RelayMode::custom({*mirel::p2p::RelayUrl::parse("https://base.example")}));
  auto start = Clock::now();
  std::size_t sink = 0;
  for (int i = 0; i < kRounds; ++i) sink += fleet.answer(node)->addrs.size();
  auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
  if (sink == 0) std::puts("unexpected");
  return ns;
}

}  // namespace

int main() {
  auto budget = **ReceiveBudget::create(16777216);
  block_on(bare_suspensions());  // warm-up
  double reference = block_on(bare_suspensions());
  double charge = block_on(charges(budget));
  double race = block_on(reader_waits(budget, std::make_shared<Notify>()));
  auto full = **ReceiveBudget::create(4194560);
  block_on(fill(full));
  double retired = block_on(retired_waits(full));
  double lookup = lookups();
  std::printf("reference: one coroutine suspension      %8.1f ns/op\n", reference);
  std::printf("frame charge + give-back                 %8.1f ns/op  ratio %.2f\n", charge, charge / reference);
  std::printf("reader wait, pool with room             %8.1f ns/op  ratio %.2f\n", race, race / reference);
  std::printf("reader wait, full pool, retired         %8.1f ns/op  ratio %.2f\n", retired, retired / reference);
  std::printf("fleet lookup answer                      %8.1f ns/op  ratio %.2f\n", lookup, lookup / reference);
  return 0;
}
