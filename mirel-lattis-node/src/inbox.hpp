// The inbox of one connection: buffers the frames, datagrams and the end that the core
// delivers from its threads, tells JavaScript once per drain cycle that there is
// something to take, and keeps the books of the receive charge it hands out and gets back.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirel/lattis_ffi/channel.hpp"
#include "mirel/lattis_ffi/connection.hpp"
#include "mirel/lattis_ffi/error.hpp"
#include "mirel/lattis_ffi/receive_budget.hpp"

namespace mirel::lattis_node {

using lattis_ffi::LattisChannel;
using lattis_ffi::LattisCloseReason;
using lattis_ffi::LattisError;
using lattis_ffi::AttachSlot;
using lattis_ffi::LattisConnection;
using lattis_ffi::ReceiveBudgetKind;

// How the inbox tells JavaScript that there is something to drain.
class InboxWaker {
 public:
  virtual ~InboxWaker() = default;
  // True when the notification was queued for the JavaScript thread.
  virtual bool wake() = 0;
};

// The inbox's way back to its connection.
class ConnSide {
 public:
  virtual ~ConnSide() = default;
  virtual std::expected<void, LattisError> release(ReceiveBudgetKind kind, std::uint64_t amount) = 0;
  virtual void close(const std::string& reason) = 0;
};

struct ChargePair {
  std::uint64_t data = 0;
  std::uint64_t control = 0;
  bool operator==(const ChargePair&) const = default;
};

struct InboxMessage {
  LattisChannel channel;
  std::vector<std::uint8_t> bytes;
};

// What one drain hands over.
struct InboxBatch {
  std::vector<InboxMessage> messages;
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::uint64_t datagrams_dropped = 0;
  ChargePair charge;
  std::optional<LattisCloseReason> closed;
};

// The inbox's way back over the attach slot: until the connect fills it there is no
// connection, so giving back charge succeeds and closing does nothing; afterwards the
// weak handle does the same once the connection is gone.
class AttachedConn final : public ConnSide {
 public:
  explicit AttachedConn(std::shared_ptr<AttachSlot> slot) : slot_(std::move(slot)) {}
  std::expected<void, LattisError> release(ReceiveBudgetKind kind, std::uint64_t amount) override;
  void close(const std::string& reason) override;

 private:
  std::shared_ptr<AttachSlot> slot_;
};

class InboxShared;

// What the core calls on the inbox, each under its own panic barrier; an unexpected
// failure is reported and that one event is lost. Releasing the listener tells the inbox
// that the core let go of it.
class InboxListener final : public lattis_ffi::LattisConnectionListener {
 public:
  explicit InboxListener(std::shared_ptr<InboxShared> inbox) : inbox_(std::move(inbox)) {}
  InboxListener(const InboxListener&) = delete;
  InboxListener& operator=(const InboxListener&) = delete;
  ~InboxListener() override;

  void on_message(LattisChannel channel, std::vector<std::uint8_t> bytes) override;
  void on_datagram(std::vector<std::uint8_t> bytes) override;
  void on_closed(LattisCloseReason reason) override;

 private:
  std::shared_ptr<InboxShared> inbox_;
};

class InboxShared : public std::enable_shared_from_this<InboxShared> {
 public:
  static constexpr std::size_t kMaxDatagrams = 2048;
  static constexpr std::uint64_t kMaxDatagramBytes = 8388608;

  // An inbox reaching its connection through its own attach slot.
  static std::shared_ptr<InboxShared> create(std::shared_ptr<InboxWaker> waker);
  // The same with another way back to the connection (tests).
  static std::shared_ptr<InboxShared> create(std::shared_ptr<InboxWaker> waker, std::shared_ptr<ConnSide> conn);

  // `queued` (when given) is set once the frame is in the list and its charge counted.
  void on_message(LattisChannel channel, std::vector<std::uint8_t> bytes, bool* queued = nullptr);
  void on_datagram(std::vector<std::uint8_t> bytes);
  void on_closed(LattisCloseReason reason);
  void listener_dropped();

  InboxBatch drain(bool take_datagrams);
  std::expected<void, LattisError> credit(std::uint64_t data, std::uint64_t control);
  void shut(const std::string& reason, bool force_close);

  // A connect takes the inbox: the listener to give the core and the slot it fills.
  struct ConnectSeat {
    std::shared_ptr<lattis_ffi::LattisConnectionListener> listener;
    std::shared_ptr<AttachSlot> attach;
  };
  std::expected<ConnectSeat, LattisError> begin_connect();
  // The connect's outcome: a connection attaches the inbox (or is ended when the inbox was
  // disposed meanwhile); an error uses the inbox up and is passed on.
  std::expected<std::shared_ptr<LattisConnection>, LattisError> settle_connect(
      std::expected<std::shared_ptr<LattisConnection>, LattisError> result);

  std::expected<void, LattisError> reserve_connect();
  // A successful connect: attaches the inbox, or fails when it was disposed meanwhile (the
  // caller then ends the new connection).
  std::expected<void, LattisError> settle_success();
  // A failed connect uses the inbox up.
  void settle_failure();
  bool is_disposed() const;

  const std::shared_ptr<ConnSide>& conn() const { return conn_; }
  // Returns a charge that will not be handed out; a refusal is reported, not returned.
  void give_back(ReceiveBudgetKind kind, std::uint64_t amount);

  InboxShared(std::shared_ptr<InboxWaker> waker, std::shared_ptr<ConnSide> conn, std::shared_ptr<AttachSlot> slot);

 private:
  struct State {
    std::vector<InboxMessage> messages;
    std::deque<std::vector<std::uint8_t>> datagrams;
    std::uint64_t datagram_bytes = 0;
    std::uint64_t datagrams_dropped = 0;
    ChargePair charge;
    ChargePair drained;
    std::optional<LattisCloseReason> closed;
    std::shared_ptr<InboxWaker> waker;
    bool notified = false;
    bool close_reported = false;
    bool disposed = false;
    bool connect_reserved = false;
    bool attached = false;
  };

  // Under the lock: the waker to call once the lock is released, or none.
  std::shared_ptr<InboxWaker> notify_locked(State& s);
  void wake(const std::shared_ptr<InboxWaker>& waker);
  // Under the lock: empties the queues and takes the waker and the undrained charge.
  std::shared_ptr<InboxWaker> discard_locked(State& s, ChargePair& undrained);

  std::shared_ptr<ConnSide> conn_;
  std::shared_ptr<AttachSlot> attach_slot_;
  mutable std::mutex mutex_;  // alone: never held while calling the waker, the connection or the core
  State state_;
};

}  // namespace mirel::lattis_node
