/*
 * Carries a connection from a finished dial to its end, and gives the client its handle on it.
 * Creation fills the attach slot, installs the channels opened early and starts two supervised
 * tasks, one reading datagrams and one waiting for the transport to close. Every end recorded
 * here, whether a disconnect, a dropped handle, a transport close or a failed task, goes through
 * ConnShared::finish(), where the first reason wins. Sends and channel openings run as tasks of
 * the shared state, so finish() can abort them and their callers still get an answer. The client
 * hears of the end either from arm() or from on_closed.
 */
#include <fmt/format.h>

#include "mirel/lattis_ffi/conn_shared.hpp"
#include "mirel/lattis_ffi/frame_reader.hpp"
#include "mirel/lattis_ffi/paths.hpp"
#include "mirel/support/diag.hpp"

namespace mirel::lattis_ffi {

// ---- AttachSlot

bool AttachSlot::try_set(LattisConnectionWeak weak) {
  std::lock_guard lock(mutex_);
  // The slot can be filled once; a second attempt leaves the first target in place.
  if (weak_) return false;
  weak_ = std::move(weak);
  return true;
}

bool AttachSlot::is_set() const {
  std::lock_guard lock(mutex_);
  return weak_.has_value();
}

std::optional<LattisConnectionWeak> AttachSlot::get() const {
  std::lock_guard lock(mutex_);
  return weak_;
}

// ---- ConnShared: creation and end

ConnShared::ConnShared(DialOutcome& outcome, std::shared_ptr<LattisConnectionListener> listener,
                       std::optional<ReceiveBudget> budget, asio::any_io_executor home)
    : connection_(outcome.connection),
      remote_(outcome.connection->remote_node_id()),
      connect_ms_(outcome.connect_ms),
      zero_rtt_(outcome.zero_rtt),
      early_open_(outcome.early_open),
      budget_(std::move(budget)),
      tasks_(std::move(home)) {
  state_.listener = std::move(listener);
}

namespace {

// A read error ends just this loop, not the connection: recording the end is left to
// watch_close(). Once finish() has taken the listener away, a datagram that still arrives is
// dropped.
asio::awaitable<void> read_datagram_loop(std::shared_ptr<ConnShared> shared) {
  for (;;) {
    auto datagram = co_await shared->connection_ptr()->read_datagram();
    if (!datagram) {
      support::diag("[lattis-ffi] datagram loop ended: {}", datagram.error().display());
      co_return;
    }
    if (auto listener = shared->listener()) listener->on_datagram(std::move(*datagram));
  }
}

// Passes no close text, because the transport is already closed. If finish() ran earlier, for
// example through disconnect(), this call changes nothing.
asio::awaitable<void> watch_close(std::shared_ptr<ConnShared> shared) {
  auto error = co_await shared->connection_ptr()->closed();
  shared->finish(LattisCloseReason::from_connection_error(error), true, std::nullopt);
}

// Runs `body` as a task of its own and ends the connection when a failure escapes it.
asio::awaitable<void> supervise(std::weak_ptr<ConnShared> weak, std::string name, asio::awaitable<void> body) {
  AbortOnDrop<std::monostate> task(spawn(std::move(body)));
  auto outcome = co_await task.join();
  // A body that finished normally or was aborted is no fault, so the connection goes on; the
  // datagram loop, for one, returns normally on a read error.
  if (outcome.kind != JoinOutcome<std::monostate>::Kind::Failed) co_return;
  support::diag("[lattis-ffi] {} panicked; ending the connection", name);
  // The supervisor itself holds a weak reference; if the shared state is already gone, there is
  // nothing left to end.
  if (auto shared = weak.lock()) {
    shared->finish(LattisCloseReason::other(fmt::format("internal: {} panicked", name)), true, "internal error");
  }
  outcome.failure = nullptr;
}

}  // namespace

// The attach slot is filled first, then the early channels are installed, and the reader and
// watcher start last, so they find the channels in place.
std::shared_ptr<ConnShared> ConnShared::create(DialOutcome outcome, std::shared_ptr<LattisConnectionListener> listener,
                                               ConnSetup setup) {
  auto home = setup.home ? std::move(setup.home) : runtime().executor();
  auto shared = std::make_shared<ConnShared>(outcome, std::move(listener), std::move(setup.budget), std::move(home));
  if (setup.attach) {
    LattisConnectionWeak weak(std::weak_ptr<WeakConnectionTarget>(std::static_pointer_cast<WeakConnectionTarget>(shared)));
    if (!setup.attach->try_set(std::move(weak))) {
      // The object is still returned, but already ended. No on_closed follows; arm() hands out the
      // reason.
      shared->finish(LattisCloseReason::other("connect attach slot already set"), false, "internal error");
    }
  }
  if (!outcome.pre_opened.empty()) {
    for (auto& early : outcome.pre_opened) shared->install(early.channel, std::move(early.send), std::move(early.recv));
    support::diag("[lattis-ffi] installed {} 0-RTT early channels", outcome.pre_opened.size());
  }
  shared->spawn_supervised("datagram reader", read_datagram_loop(shared));
  shared->spawn_supervised("close watcher", watch_close(shared));
  return shared;
}

// Ends the connection once: the first call records its reason and returns true, and later calls
// return false without touching anything. The state is changed under the mutex, while closing,
// aborting and releasing happen after it is let go, so that code reached from there may take the
// mutex again.
bool ConnShared::finish(LattisCloseReason reason, bool notify, std::optional<std::string> close_text) {
  std::shared_ptr<LattisConnectionListener> listener;
  std::map<std::uint8_t, SenderEntry> senders;
  bool armed = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.terminal) return false;
    state_.terminal = reason;
    // Taken out under the same lock that sets the reason, so from here on listener() returns null
    // and no new datagram callback starts.
    listener = std::move(state_.listener);
    state_.listener = nullptr;
    senders.swap(state_.senders);
    armed = state_.armed;
  }
  if (close_text) {
    connection_->close(0, std::span(reinterpret_cast<const std::uint8_t*>(close_text->data()), close_text->size()));
  }
  if (budget_) budget_->close();
  tasks_.abort_all();
  senders.clear();
  support::diag("[lattis-ffi] connection to {} ended: {}", label(), reason.debug());
  // An unarmed connection makes no callback, since arm() will return the reason instead.
  if (listener && notify && armed) {
    // The lambda captures nothing and takes its values as parameters: those are moved into the
    // coroutine's frame, whereas captures would be gone once the lambda object is destroyed.
    auto call = [](std::shared_ptr<LattisConnectionListener> l, LattisCloseReason r) -> asio::awaitable<void> {
      l->on_closed(std::move(r));
      co_return;
    };
    // Spawned outside the connection's own task group, which was aborted just above. The callback
    // also runs outside the caller's stack.
    spawn(call(std::move(listener), std::move(reason)));
  }
  return true;
}

// Shares the mutex with finish(), so there is no gap between the two. Either the end came first
// and is returned here, or the flag is set first and finish() sees it and, if asked to notify,
// calls on_closed.
std::optional<LattisCloseReason> ConnShared::arm() {
  std::lock_guard lock(mutex_);
  if (state_.terminal) return state_.terminal;
  state_.armed = true;
  return std::nullopt;
}

std::optional<LattisCloseReason> ConnShared::terminal() const {
  std::lock_guard lock(mutex_);
  return state_.terminal;
}

// The recorded reason takes precedence. The transport is asked second because it can know of an
// end before watch_close() has run and recorded it.
std::optional<LattisCloseReason> ConnShared::closed_reason() const {
  if (auto t = terminal()) return t;
  if (auto error = connection_->close_reason()) return LattisCloseReason::from_connection_error(*error);
  return std::nullopt;
}

// Returns an owning copy, so the caller can use the listener without the mutex and it stays alive
// through the call even if finish() drops it meanwhile.
std::shared_ptr<LattisConnectionListener> ConnShared::listener() const {
  std::lock_guard lock(mutex_);
  return state_.listener;
}

std::expected<void, LattisError> ConnShared::release_received(ReceiveBudgetKind kind, std::uint64_t bytes) {
  return lattis_ffi::release_received(budget_, kind, bytes);
}

// The name is copied because the task may outlive the text the view refers to. weak_from_this()
// needs an owning shared_ptr, so this cannot be called from the constructor.
void ConnShared::spawn_supervised(std::string_view name, asio::awaitable<void> body) {
  tasks_.spawn(supervise(weak_from_this(), std::string(name), std::move(body)));
}

// Turns the end of a task into the caller's result: a finished task gives its own value, and one
// that threw becomes an internal error naming the operation.
asio::awaitable<std::expected<void, LattisError>> join_detached(JoinHandle<std::expected<void, LattisError>> handle,
                                                                std::string_view operation,
                                                                std::shared_ptr<ConnShared> shared) {
  std::string op(operation);
  auto outcome = co_await handle.join();
  using Kind = JoinOutcome<std::expected<void, LattisError>>::Kind;
  if (outcome.kind == Kind::Finished) co_return std::move(*outcome.value);
  if (outcome.kind == Kind::Failed) {
    outcome.failure = nullptr;
    co_return std::unexpected(LattisError::internal(fmt::format("{} panicked", op)));
  }
  // What remains is an aborted task. finish() records its reason before it aborts, so a send cut
  // off by it reports that reason; locally closed is used when neither the shared state nor the
  // transport has one.
  co_return std::unexpected(
      LattisError::connection_closed(shared->closed_reason().value_or(LattisCloseReason::locally_closed())));
}

// ---- LattisConnection

LattisConnection::LattisConnection(std::shared_ptr<ConnShared> shared) : shared_(std::move(shared)) {}

// Ends the connection without on_closed, as the owner has let go of it. After an earlier
// disconnect() this has no effect. The shared state can outlive the handle, because running tasks
// hold it too.
LattisConnection::~LattisConnection() {
  ffi_guard("LattisConnection drop", std::monostate{}, [&] {
    shared_->finish(LattisCloseReason::locally_closed(), false, "client dropped");
    return std::monostate{};
  });
}

std::optional<LattisCloseReason> LattisConnection::arm() { return shared_->arm(); }

// Unlike dropping the handle, this asks for on_closed, which an armed connection then receives
// from a separate task.
void LattisConnection::disconnect() {
  ffi_guard("disconnect", std::monostate{}, [&] {
    shared_->finish(LattisCloseReason::locally_closed(), true, "client disconnect");
    return std::monostate{};
  });
}

std::optional<LattisCloseReason> LattisConnection::close_reason() const {
  return ffi_guard("close_reason", std::optional<LattisCloseReason>(), [&] { return shared_->closed_reason(); });
}

std::expected<void, LattisError> LattisConnection::send_datagram(std::vector<std::uint8_t> data) {
  return ffi_try("send_datagram", [&]() -> std::expected<void, LattisError> {
    if (auto t = shared_->terminal()) return std::unexpected(LattisError::connection_closed(std::move(*t)));
    // Read before the data is moved away, since the error report needs the original size.
    auto size = data.size();
    auto sent = shared_->connection_ptr()->send_datagram(std::move(data));
    if (sent) return {};
    return std::unexpected(LattisError::from_datagram(sent.error(), size, max_datagram_size()));
  });
}

std::string LattisConnection::remote_node_id() const {
  return ffi_guard("remote_node_id", std::string(), [&] { return shared_->remote().to_string(); });
}

std::optional<std::uint32_t> LattisConnection::max_datagram_size() const {
  return ffi_guard("max_datagram_size", std::optional<std::uint32_t>(), [&]() -> std::optional<std::uint32_t> {
    auto max = shared_->connection().max_datagram_size();
    if (!max) return std::nullopt;
    // Capped, not truncated: 5000000000 becomes 4294967295, where a bare cast would wrap to
    // 705032704.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(*max, 4294967295u));
  });
}

std::uint64_t LattisConnection::datagram_send_buffer_space() const {
  return ffi_guard("datagram_send_buffer_space", std::uint64_t{0},
                   [&] { return static_cast<std::uint64_t>(shared_->connection().datagram_send_buffer_space()); });
}

// An ended connection answers false without its paths being looked at; is_direct() does the same.
bool LattisConnection::is_lan() const {
  return ffi_guard("is_lan", false, [&] { return !shared_->terminal() && connection_is_lan(shared_->connection()); });
}

bool LattisConnection::is_direct() const {
  return ffi_guard("is_direct", false,
                   [&] { return !shared_->terminal() && connection_is_direct(shared_->connection()); });
}

std::uint64_t LattisConnection::connect_ms() const { return shared_->connect_ms(); }
ZeroRttOutcome LattisConnection::zero_rtt() const { return shared_->zero_rtt(); }
bool LattisConnection::early_open() const { return shared_->early_open(); }

asio::awaitable<std::expected<void, LattisError>> LattisConnection::send(LattisChannel channel,
                                                                         std::vector<std::uint8_t> data) {
  // The handle may be destroyed while this coroutine waits, so it works on its own reference from
  // here on and no longer touches the members.
  auto shared = shared_;
  // Waiting here, before the task exists, puts the senders of a channel in the semaphore's
  // first-come order.
  auto permit = co_await shared->send_lock(channel).acquire(1);
  if (!permit) co_return std::unexpected(LattisError::connection_closed(LattisCloseReason::locally_closed()));
  // The permit moves into the task, so the channel stays locked for as long as the frame is being
  // sent, independently of this coroutine.
  auto handle =
      shared->tasks().spawn_joinable_in_place(shared->send_frame(channel, std::move(data), std::move(*permit)));
  co_return co_await join_detached(std::move(handle), "send", shared);
}

asio::awaitable<std::expected<void, LattisError>> LattisConnection::open_channel(LattisChannel channel) {
  auto shared = shared_;
  // Both values are passed as parameters for the same reason as in finish(): the coroutine's frame
  // must own them. The stream is not handed out, only whether opening it succeeded.
  auto open = [](std::shared_ptr<ConnShared> s, LattisChannel c) -> asio::awaitable<std::expected<void, LattisError>> {
    auto stream = co_await s->open_channel(c);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return std::expected<void, LattisError>{};
  };
  auto handle = shared->tasks().spawn_joinable(open(shared, channel));
  co_return co_await join_detached(std::move(handle), "open_channel", shared);
}

}  // namespace mirel::lattis_ffi
