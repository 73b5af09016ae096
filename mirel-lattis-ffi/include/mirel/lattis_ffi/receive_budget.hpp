// The receive budget of a connection: the bytes of received frames handed to the
// listener and not yet given back. Two pools, so control traffic flows while bulk data
// has used up its pool. Datagrams are not charged.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "mirel/lattis_ffi/channel.hpp"
#include "mirel/lattis_ffi/error.hpp"
#include "mirel/lattis_ffi/runtime_sync.hpp"

namespace mirel::lattis_ffi {

enum class ReceiveBudgetKind : std::uint8_t { Data = 0, Control = 1 };

// "Data" or "Control".
std::string_view debug_text(ReceiveBudgetKind kind);

struct ReceiveCharge {
  ReceiveBudgetKind kind;
  std::uint64_t amount;
  bool operator==(const ReceiveCharge&) const = default;
};

// What a received frame of `len` payload bytes on `channel` costs: control frames
// 4096..1048576 bytes of control credit, others at least 256 bytes of data credit.
ReceiveCharge receive_charge(LattisChannel channel, std::uint64_t len);

class ReceiveBudget {
  struct Pool {
    explicit Pool(std::uint64_t size) : permits(size) {}
    Semaphore permits;
    std::atomic<std::uint64_t> outstanding{0};
  };
  struct Pools {
    explicit Pools(std::uint64_t data_size) : data(data_size), control(kControlBytes) {}
    Pool data;
    Pool control;
  };

 public:
  static constexpr std::uint64_t kMinBytes = 4194560;    // 4 MiB + 256: a full frame plus the smallest charge
  static constexpr std::uint64_t kMaxBytes = 67108864;   // 64 MiB
  static constexpr std::uint64_t kControlBytes = 1048576;  // 1 MiB, whatever the configured size

  struct Closed {};

  // A charge that has been granted but not yet taken for good. commit() takes it (the
  // frame is delivered); releasing it uncommitted gives the permits back.
  class Granted {
   public:
    void commit();

   private:
    friend class ReceiveBudget;
    Granted(Semaphore::Permit permit, std::shared_ptr<Pools> pools, Pool* pool)
        : permit_(std::move(permit)), pools_(std::move(pools)), pool_(pool) {}
    Semaphore::Permit permit_;
    std::shared_ptr<Pools> pools_;  // keeps pool_ alive
    Pool* pool_;
  };

  // No value: no budget (the connection is unbounded). A value outside kMinBytes..=kMaxBytes
  // is refused.
  static std::expected<std::optional<ReceiveBudget>, LattisError> create(std::optional<std::uint64_t> bytes);

  // Waits, behind earlier waiters of the same pool, until `amount` can be granted; fails
  // at once when the pool is closed.
  asio::awaitable<std::expected<Granted, Closed>> acquire(ReceiveBudgetKind kind, std::uint64_t amount) const;

  // The channel reader's wait for a frame's charge: granted, or the channel's `retire`
  // signal came first, or the pool closed. When the charge and the signal are both ready
  // the charge wins; the pool is asked first, without a wait when it has room.
  struct Retired {};
  using ChargeWait = std::variant<Granted, Retired, Closed>;
  asio::awaitable<ChargeWait> acquire_unless_retired(ReceiveBudgetKind kind, std::uint64_t amount,
                                                     const Notify& retire) const;

  // Gives back credit: refused as a whole when more than is outstanding.
  std::expected<void, LattisError> release(ReceiveBudgetKind kind, std::uint64_t bytes) const;

  // Closes both pools: waiters stop at once, nothing is granted any more.
  void close() const;

  std::uint64_t outstanding(ReceiveBudgetKind kind) const { return pool(kind).outstanding.load(); }
  std::uint64_t available(ReceiveBudgetKind kind) const { return pool(kind).permits.available(); }
  std::size_t waiting(ReceiveBudgetKind kind) const { return pool(kind).permits.waiting(); }

 private:
  explicit ReceiveBudget(std::uint64_t data_size) : pools_(std::make_shared<Pools>(data_size)) {}
  Pool& pool(ReceiveBudgetKind kind) const { return kind == ReceiveBudgetKind::Control ? pools_->control : pools_->data; }

  std::shared_ptr<Pools> pools_;
};

// Giving back credit on a connection: refused without a budget (also for 0 bytes); 0 bytes
// with a budget is a no-op.
std::expected<void, LattisError> release_received(const std::optional<ReceiveBudget>& budget, ReceiveBudgetKind kind,
                                                  std::uint64_t bytes);

// What the weak handle reaches of a connection's shared state (ConnShared implements it).
class WeakConnectionTarget {
 public:
  virtual ~WeakConnectionTarget() = default;
  virtual std::expected<void, LattisError> release_received(ReceiveBudgetKind kind, std::uint64_t bytes) = 0;
  // Ends the connection once; true for the call that ended it.
  virtual bool finish(LattisCloseReason reason, bool notify, std::optional<std::string> close_text) = 0;
};

// A handle to a connection that never keeps it alive. Once the connection is gone,
// giving back credit succeeds and closing does nothing.
class LattisConnectionWeak {
 public:
  LattisConnectionWeak() = default;
  explicit LattisConnectionWeak(std::weak_ptr<WeakConnectionTarget> target) : target_(std::move(target)) {}

  std::expected<void, LattisError> release_received(ReceiveBudgetKind kind, std::uint64_t bytes) const;
  // Ends the connection with Other(`reason`), telling its listener, and sends the peer
  // the close text "client closed".
  void close(const std::string& reason) const;

 private:
  std::weak_ptr<WeakConnectionTarget> target_;
};

}  // namespace mirel::lattis_ffi
