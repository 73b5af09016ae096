/*
 * Bounds the received bytes a connection may hold, with separate pools for control and data. A
 * charge first takes permits from its pool, then commit turns them into outstanding bytes, and
 * release lowers that count and gives the permits back. A grant dropped before its commit returns
 * its permits by itself.
 */
#include "mirel/lattis_ffi/receive_budget.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mirel/lattis_ffi/runtime.hpp"

namespace mirel::lattis_ffi {

std::string_view debug_text(ReceiveBudgetKind kind) { return kind == ReceiveBudgetKind::Control ? "Control" : "Data"; }

// A 100-byte frame is charged 4096 on control and 256 elsewhere; a 2 MiB control frame is charged
// 1048576. Credit must match the charge and not the payload length, or the difference stays
// outstanding.
ReceiveCharge receive_charge(LattisChannel channel, std::uint64_t len) {
  if (channel == LattisChannel::Control) {
    return {ReceiveBudgetKind::Control, std::min<std::uint64_t>(std::max<std::uint64_t>(len, 4096), 1048576)};
  }
  return {ReceiveBudgetKind::Data, std::max<std::uint64_t>(len, 256)};
}

// An absent size is valid and means no budget; only a size out of range is an error.
std::expected<std::optional<ReceiveBudget>, LattisError> ReceiveBudget::create(std::optional<std::uint64_t> bytes) {
  if (!bytes) return std::optional<ReceiveBudget>();
  if (*bytes < kMinBytes || *bytes > kMaxBytes) {
    return std::unexpected(LattisError::invalid_argument(
        fmt::format("receive budget {} outside {}..={} bytes", *bytes, kMinBytes, kMaxBytes)));
  }
  return std::optional<ReceiveBudget>(ReceiveBudget(*bytes));
}

void ReceiveBudget::Granted::commit() {
  // The count has to be read before forget gives up the permit. Forgetting keeps the permit's
  // destructor from returning what is now outstanding.
  auto n = permit_.count();
  permit_.forget();
  pool_->outstanding.fetch_add(n, std::memory_order_acq_rel);
}

asio::awaitable<std::expected<ReceiveBudget::Granted, ReceiveBudget::Closed>> ReceiveBudget::acquire(
    ReceiveBudgetKind kind, std::uint64_t amount) const {
  auto pools = pools_;  // keeps the pool alive while this waits
  Pool& p = pool(kind);
  auto permit = co_await p.permits.acquire(amount);
  if (!permit) co_return std::unexpected(Closed{});
  co_return Granted(std::move(*permit), std::move(pools), &p);
}

asio::awaitable<ReceiveBudget::ChargeWait> ReceiveBudget::acquire_unless_retired(ReceiveBudgetKind kind,
                                                                                std::uint64_t amount,
                                                                                const Notify& retire) const {
  Pool& p = pool(kind);
  // Takes the charge without suspending when it fits and nobody is queued. A closed pool also
  // fails here and is then reported by the acquire below.
  if (auto permit = p.permits.try_acquire(amount)) co_return Granted(std::move(*permit), pools_, &p);
  auto charge = acquire(kind, amount);
  auto retired = retire.notified();
  auto first = co_await race_biased(std::move(charge), std::move(retired));
  // Index 1 is the retire notice; index 0 is the charge, which may itself report a closed pool.
  if (first.index() == 1) co_return Retired{};
  auto& granted = std::get<0>(first);
  if (!granted) co_return Closed{};
  co_return std::move(*granted);
}

std::expected<void, LattisError> ReceiveBudget::release(ReceiveBudgetKind kind, std::uint64_t bytes) const {
  Pool& p = pool(kind);
  auto current = p.outstanding.load(std::memory_order_acquire);
  // A failed exchange reloads current, so the check runs again on the new value. With 300
  // outstanding and two releases of 200 at once, one succeeds and the other sees 100 and is
  // refused.
  do {
    if (current < bytes) {
      return std::unexpected(LattisError::invalid_argument(fmt::format(
          "receive credit {} exceeds the {} bytes outstanding ({})", bytes, current, debug_text(kind))));
    }
  } while (!p.outstanding.compare_exchange_weak(current, current - bytes, std::memory_order_acq_rel));
  // Permits go back only after the count was lowered, so a refused credit cannot enlarge the pool.
  p.permits.add_permits(bytes);
  return {};
}

void ReceiveBudget::close() const {
  pools_->data.permits.close();
  pools_->control.permits.close();
}

std::expected<void, LattisError> release_received(const std::optional<ReceiveBudget>& budget, ReceiveBudgetKind kind,
                                                  std::uint64_t bytes) {
  // A missing budget is an error even for zero bytes; with a budget, zero is accepted and does
  // nothing.
  if (!budget) return std::unexpected(LattisError::invalid_argument("connection has no receive budget"));
  if (bytes == 0) return {};
  return budget->release(kind, bytes);
}

std::expected<void, LattisError> LattisConnectionWeak::release_received(ReceiveBudgetKind kind,
                                                                        std::uint64_t bytes) const {
  return ffi_try("release_received", [&]() -> std::expected<void, LattisError> {
    auto target = target_.lock();
    // Credit for a connection that is already gone succeeds, as no pool is left to return it to.
    if (!target) return {};
    return target->release_received(kind, bytes);
  });
}

void LattisConnectionWeak::close(const std::string& reason) const {
  ffi_guard("weak close", std::monostate{}, [&] {
    if (auto target = target_.lock()) target->finish(LattisCloseReason::other(reason), true, "client closed");
    return std::monostate{};
  });
}

}  // namespace mirel::lattis_ffi
