/*
 * Queues what the core delivers until JavaScript drains it, and accounts for the receive charge of
 * the queued frames. An event enters through InboxListener, is stored in State under one mutex and
 * sets the notified flag; the waker is called after the lock is released, and drain clears the
 * flag and takes the batch. Charge moves from charge to drained on a drain, and credit returns it
 * through conn_. A connect must call begin_connect first and pass its outcome to settle_connect.
 * Disposal or a failed connect empties the inbox for good.
 */
#include "inbox.hpp"

#include <fmt/format.h>

#include "errors.hpp"
#include "mirel/support/diag.hpp"

namespace mirel::lattis_node {

namespace {

void add_charge(ChargePair& pair, ReceiveBudgetKind kind, std::uint64_t amount) {
  (kind == ReceiveBudgetKind::Control ? pair.control : pair.data) += amount;
}

}  // namespace

InboxListener::~InboxListener() {
  (void)guard("listener drop", [&] { inbox_->listener_dropped(); }, faults::Point::Listener);
}

void InboxListener::on_message(LattisChannel channel, std::vector<std::uint8_t> bytes) {
  // Computed before bytes is moved into the body, because the size is needed again if the call
  // fails. When the failure comes after queuing, for example from the waker, the charge is already
  // counted in the inbox and a later drain hands it out, so returning it here would return it
  // twice.
  auto charge = lattis_ffi::receive_charge(channel, bytes.size());
  bool queued = false;
  auto r = guard("on_message", [&] { inbox_->on_message(channel, std::move(bytes), &queued); },
                 faults::Point::Listener);
  // The core took the charge before the call: a frame that never reached the list must not
  // keep it, or a failing listener would drain the budget and stall the channel.
  if (!r && !queued) inbox_->give_back(charge.kind, charge.amount);
}

void InboxListener::on_datagram(std::vector<std::uint8_t> bytes) {
  (void)guard("on_datagram", [&] { inbox_->on_datagram(std::move(bytes)); }, faults::Point::Listener);
}

void InboxListener::on_closed(LattisCloseReason reason) {
  (void)guard("on_closed", [&] { inbox_->on_closed(std::move(reason)); }, faults::Point::Listener);
}

std::expected<void, LattisError> AttachedConn::release(ReceiveBudgetKind kind, std::uint64_t amount) {
  auto weak = slot_->get();
  if (!weak) return {};
  return weak->release_received(kind, amount);
}

void AttachedConn::close(const std::string& reason) {
  if (auto weak = slot_->get()) weak->close(reason);
}

std::shared_ptr<InboxShared> InboxShared::create(std::shared_ptr<InboxWaker> waker) {
  // Both the way back and the inbox hold this one slot. begin_connect hands it to the dial, and
  // once it is filled there conn_ reaches the connection.
  auto slot = std::make_shared<AttachSlot>();
  auto conn = std::make_shared<AttachedConn>(slot);
  return std::make_shared<InboxShared>(std::move(waker), std::move(conn), std::move(slot));
}

std::shared_ptr<InboxShared> InboxShared::create(std::shared_ptr<InboxWaker> waker, std::shared_ptr<ConnSide> conn) {
  return std::make_shared<InboxShared>(std::move(waker), std::move(conn), std::make_shared<AttachSlot>());
}

InboxShared::InboxShared(std::shared_ptr<InboxWaker> waker, std::shared_ptr<ConnSide> conn,
                         std::shared_ptr<AttachSlot> slot)
    : conn_(std::move(conn)), attach_slot_(std::move(slot)) {
  state_.waker = std::move(waker);
}

// Only the first event after a drain gets the waker. Later ones find the flag set and rely on the
// drain that is already due.
std::shared_ptr<InboxWaker> InboxShared::notify_locked(State& s) {
  if (s.notified) return nullptr;
  s.notified = true;
  return s.waker;
}

// Must run without the lock: a failed wake calls shut, which takes the same non-recursive mutex. A
// null waker means that no notification is due.
void InboxShared::wake(const std::shared_ptr<InboxWaker>& waker) {
  if (!waker || waker->wake()) return;
  support::diag("[lattis-node] {}; disposing the inbox and closing the connection", "inbox notify failed");
  shut("inbox notify failed", true);
}

void InboxShared::give_back(ReceiveBudgetKind kind, std::uint64_t amount) {
  if (amount == 0) return;
  if (auto r = conn_->release(kind, amount); !r) {
    support::diag("[lattis-node] returning a discarded charge failed: {}", r.error().display());
  }
}

void InboxShared::on_message(LattisChannel channel, std::vector<std::uint8_t> bytes, bool* queued) {
  auto charge = lattis_ffi::receive_charge(channel, bytes.size());
  std::shared_ptr<InboxWaker> waker;
  {
    std::unique_lock lock(mutex_);
    if (state_.closed || state_.disposed) {
      // give_back calls into the connection, so the lock goes first.
      lock.unlock();
      give_back(charge.kind, charge.amount);
      return;
    }
    // The frame is stored before its charge is counted: if push_back throws, the books are
    // unchanged and the listener returns the charge.
    state_.messages.push_back({channel, std::move(bytes)});
    add_charge(state_.charge, charge.kind, charge.amount);
    if (queued) *queued = true;
    waker = notify_locked(state_);
  }
  wake(waker);
}

void InboxShared::on_datagram(std::vector<std::uint8_t> bytes) {
  std::shared_ptr<InboxWaker> waker;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (s.closed || s.disposed) return;
    // The oldest datagrams make room for the new one. With 2048 queued, one is evicted and the
    // count returns to 2048. The loop ends on an empty queue, so the newest datagram is stored
    // whatever its size. Datagrams carry no charge here, so an eviction only raises the drop
    // count.
    while (!s.datagrams.empty() &&
           (s.datagrams.size() >= kMaxDatagrams || s.datagram_bytes + bytes.size() > kMaxDatagramBytes)) {
      s.datagram_bytes -= s.datagrams.front().size();
      s.datagrams.pop_front();
      ++s.datagrams_dropped;
    }
    s.datagram_bytes += bytes.size();
    s.datagrams.push_back(std::move(bytes));
    waker = notify_locked(s);
  }
  wake(waker);
}

void InboxShared::on_closed(LattisCloseReason reason) {
  std::shared_ptr<InboxWaker> waker;
  {
    std::lock_guard lock(mutex_);
    // The first reason stands. A disposed inbox still records it but wakes nobody.
    if (state_.closed) return;
    state_.closed = std::move(reason);
    if (!state_.disposed) waker = notify_locked(state_);
  }
  wake(waker);
}

// Gives an attached inbox an end with the reason "connection dropped" when the core lets go of the
// listener without having reported one.
void InboxShared::listener_dropped() {
  std::shared_ptr<InboxWaker> waker;
  bool call = false;
  {
    std::lock_guard lock(mutex_);
    // Taken before the early return, so the inbox lets go of the waker on that path too. The local
    // is declared outside the locked block and is therefore destroyed after the unlock.
    waker = std::move(state_.waker);
    state_.waker = nullptr;
    if (state_.closed || state_.disposed || !state_.attached) return;
    state_.closed = LattisCloseReason::other("connection dropped");
    // If a notification is already pending, its drain will pick up the end as well.
    if (!state_.notified) {
      state_.notified = true;
      call = true;
    }
  }
  // The last word to JavaScript: its outcome changes nothing any more.
  if (call && waker) waker->wake();
}

InboxBatch InboxShared::drain(bool take_datagrams) {
  InboxBatch batch;
  std::lock_guard lock(mutex_);
  State& s = state_;
  // Cleared under the same lock that takes the queues: an event is either in this batch or arrives
  // later and raises a new notification.
  s.notified = false;
  if (s.disposed) return batch;
  batch.messages.swap(s.messages);
  batch.charge = s.charge;
  // The drained charge adds up over several drains. After drains of 100 and 50 data, credits of up
  // to 150 are accepted; a credit of 120 leaves 30.
  s.drained.data += s.charge.data;
  s.drained.control += s.charge.control;
  s.charge = {};
  if (take_datagrams) {
    batch.datagrams.reserve(s.datagrams.size());
    for (auto& d : s.datagrams) batch.datagrams.push_back(std::move(d));
    s.datagrams.clear();
    batch.datagrams_dropped = s.datagrams_dropped;
    s.datagrams_dropped = 0;
    s.datagram_bytes = 0;
  }
  if (s.closed && !s.close_reported) {
    s.close_reported = true;
    batch.closed = s.closed;
    // Datagrams still queued here were not asked for and will not be delivered after the end, so
    // they count as dropped. With 3 queued and 2 evicted earlier, the batch reports 5. If the
    // datagrams were taken above, this adds 0.
    batch.datagrams_dropped += s.datagrams.size() + s.datagrams_dropped;
    s.datagrams.clear();
    s.datagrams_dropped = 0;
    s.datagram_bytes = 0;
  }
  return batch;
}

std::expected<void, LattisError> InboxShared::credit(std::uint64_t data, std::uint64_t control) {
  {
    std::lock_guard lock(mutex_);
    ChargePair& d = state_.drained;
    // Both kinds are tested before either is reduced, so a rejected credit changes nothing.
    if (d.data < data || d.control < control) {
      return std::unexpected(LattisError::invalid_argument(
          fmt::format("receive credit data={} control={} exceeds the drained charge data={} control={}", data, control,
                      d.data, d.control)));
    }
    // Deducted before the release, so two concurrent credits cannot spend the same charge. The
    // release runs without the lock, and a refused amount is added back to drained, where it can
    // be credited again.
    d.data -= data;
    d.control -= control;
  }
  std::optional<LattisError> held;
  auto give = [&](ReceiveBudgetKind kind, std::uint64_t amount) {
    if (amount == 0) return;
    auto r = conn_->release(kind, amount);
    if (r) return;
    {
      std::lock_guard lock(mutex_);
      add_charge(state_.drained, kind, amount);
    }
    // A refusal of the data part does not stop the control part; the caller gets the first error.
    if (!held) held = r.error();
  };
  give(ReceiveBudgetKind::Data, data);
  give(ReceiveBudgetKind::Control, control);
  if (held) return std::unexpected(std::move(*held));
  return {};
}

std::shared_ptr<InboxWaker> InboxShared::discard_locked(State& s, ChargePair& undrained) {
  s.disposed = true;
  s.messages.clear();
  s.datagrams.clear();
  s.datagram_bytes = 0;
  // Only the charge that was never drained is taken. What JavaScript already holds stays in
  // drained, so it can still be credited after disposal.
  undrained = s.charge;
  s.charge = {};
  auto waker = std::move(s.waker);
  s.waker = nullptr;
  return waker;
}

void InboxShared::shut(const std::string& reason, bool force_close) {
  ChargePair undrained;
  bool had_reason = false;
  std::shared_ptr<InboxWaker> waker;
  std::vector<InboxMessage> dropped;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    // A second plain shut does nothing. A forced one goes on, so that its close still reaches the
    // connection; it finds empty queues and zero charge, and give_back ignores zero amounts.
    if (state_.disposed && !force_close) return;
    dropped.swap(state_.messages);
    waker = discard_locked(state_, undrained);
    had_reason = state_.closed.has_value();
  }
  waker.reset();  // lets the host release the notify function
  give_back(ReceiveBudgetKind::Data, undrained.data);
  give_back(ReceiveBudgetKind::Control, undrained.control);
  // A connection that has already reported its end needs no close unless the caller forces it.
  if (force_close || !had_reason) conn_->close(reason);
}

std::expected<InboxShared::ConnectSeat, LattisError> InboxShared::begin_connect() {
  // Reserving comes before the listener is made, because destroying a listener calls
  // listener_dropped, which takes the waker. A listener made for a refused connect would silence
  // an inbox that another connect is using.
  if (auto r = reserve_connect(); !r) return std::unexpected(r.error());
  return ConnectSeat{std::make_shared<InboxListener>(shared_from_this()), attach_slot_};
}

std::expected<std::shared_ptr<LattisConnection>, LattisError> InboxShared::settle_connect(
    std::expected<std::shared_ptr<LattisConnection>, LattisError> result) {
  if (!result) {
    settle_failure();
    return result;
  }
  if (auto attached = settle_success(); !attached) {
    (*result)->disconnect();
    result->reset();
    return std::unexpected(attached.error());
  }
  return result;
}

std::expected<void, LattisError> InboxShared::reserve_connect() {
  std::lock_guard lock(mutex_);
  if (state_.disposed) return std::unexpected(LattisError::invalid_argument("inbox is disposed"));
  if (state_.connect_reserved) {
    return std::unexpected(LattisError::invalid_argument("inbox already used by a connect (one inbox per connection)"));
  }
  state_.connect_reserved = true;
  return {};
}

std::expected<void, LattisError> InboxShared::settle_success() {
  std::lock_guard lock(mutex_);
  // Testing disposed and setting attached under one lock leaves no gap between them: a disposal
  // either comes first and fails the connect here, or finds the inbox attached.
  if (state_.disposed) return std::unexpected(LattisError::invalid_argument("inbox disposed during connect"));
  state_.attached = true;
  return {};
}

void InboxShared::settle_failure() {
  ChargePair undrained;
  std::shared_ptr<InboxWaker> waker;
  {
    std::lock_guard lock(mutex_);
    // The waker is moved to a local that outlives the lock, so its release does not run under the
    // mutex.
    waker = discard_locked(state_, undrained);
  }
}

bool InboxShared::is_disposed() const {
  std::lock_guard lock(mutex_);
  return state_.disposed;
}

}  // namespace mirel::lattis_node
