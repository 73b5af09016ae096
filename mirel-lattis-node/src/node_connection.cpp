// The JavaScript class LattisConnection: sends in per-channel call order, channel opening,
// datagrams, the connection's state and telemetry, receive credit and disconnecting.
#include <variant>

#include "channel.hpp"
#include "classes.hpp"

namespace mirel::lattis_node {

namespace {

using lattis_ffi::ZeroRttOutcome;
using CoreConnection = std::shared_ptr<lattis_ffi::LattisConnection>;
using Done = std::expected<std::monostate, LattisError>;

// async_export moves a value of type T into its converter, which void cannot supply, so success is
// carried as a monostate that to_undefined accepts.
Done as_done(std::expected<void, LattisError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// A JavaScript number is a double, so values above 2^53 - 1 may lose their lowest digits.
Napi::Value number(Napi::Env env, std::uint64_t v) { return Napi::Number::New(env, static_cast<double>(v)); }

std::string_view zero_rtt_name(ZeroRttOutcome outcome) {
  switch (outcome) {
    case ZeroRttOutcome::Disabled: return "disabled";
    case ZeroRttOutcome::Unavailable: return "unavailable";
    case ZeroRttOutcome::Accepted: return "accepted";
    case ZeroRttOutcome::Rejected: return "rejected";
  }
  // Reached only by a value outside the four enumerators, which is then reported as "unavailable".
  return "unavailable";
}

// The channel argument of send and openChannel: a string (else thrown), parsed later so
// that an unknown name rejects the Promise instead of throwing.
std::expected<LattisChannel, LattisError> channel_arg(const Napi::CallbackInfo& info) {
  return parse_channel(to_text(info.Env(), info[0], ""));
}

// Parameters are taken by value because the coroutine runs after the JavaScript call has returned;
// its own shared_ptr keeps the core connection alive even if the wrapper object is collected
// meanwhile.
asio::awaitable<Done> send_future(std::expected<LattisChannel, LattisError> channel, std::vector<std::uint8_t> bytes,
                                  CoreConnection connection, std::optional<Turn> turn) {
  // This check must come first: a channel that failed to parse comes with an empty turn, which
  // must not be dereferenced below.
  if (!channel) co_return std::unexpected(channel.error());
  // The turn keeps this send behind every earlier send on its channel; it is released
  // after the write, or by its destructor when this future is dropped first.
  auto write = [&] { return connection->send(*channel, std::move(bytes)); };
  co_return as_done(co_await turn->run(write));
}

// No turn is taken here, so nothing in this code orders an opening against sends on the same
// channel.
asio::awaitable<Done> open_channel_future(std::expected<LattisChannel, LattisError> channel,
                                          CoreConnection connection) {
  if (!channel) co_return std::unexpected(channel.error());
  co_return as_done(co_await connection->open_channel(*channel));
}

// Both arguments are converted before a turn is taken, so a TypeError leaves the channel's order
// untouched. A first argument of 5 throws at once, while a string that names no channel returns a
// Promise that rejects.
Napi::Value connection_send(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  Napi::Env env = info.Env();
  std::string name = to_text(env, info[0], "");
  std::vector<std::uint8_t> bytes = to_bytes(env, info[1], "");
  auto channel = parse_channel(name);
  // Tickets are taken here, on the JavaScript thread, which fixes the order of the calls.
  std::optional<Turn> turn;
  // Without a valid channel there is no queue to stand in, so the turn stays empty and send_future
  // returns the parse error.
  if (channel) turn.emplace(self.send_order.take_turn(*channel));
  return async_export<std::monostate>(env, "send",
                                      send_future(channel, std::move(bytes), self.connection, std::move(turn)),
                                      to_undefined);
}

Napi::Value connection_open_channel(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  return async_export<std::monostate>(info.Env(), "openChannel",
                                      open_channel_future(channel_arg(info), self.connection), to_undefined);
}

// Datagrams take no turn and return no Promise: the core call runs on the JavaScript thread, and a
// core error is thrown from the method.
Napi::Value connection_send_datagram(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  std::vector<std::uint8_t> bytes = to_bytes(info.Env(), info[0], "");
  return sync_export(
      info.Env(), "sendDatagram", [&] { return self.connection->send_datagram(std::move(bytes)); }, undefined);
}

Napi::Value connection_disconnect(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  return sync_export(info.Env(), "disconnect", [&] { self.connection->disconnect(); }, undefined);
}

// The result has two layers: the outer one holds a failure of the call itself, which is thrown,
// and the inner one is empty when there is no close reason, which JavaScript sees as null.
Napi::Value connection_close_reason(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  Napi::Env env = info.Env();
  auto reason = guard("closeReason", [&] { return self.connection->close_reason(); });
  if (!reason) throw_lattis(env, reason.error());
  if (!*reason) return env.Null();
  return close_reason_object(env, **reason);
}

// All three values are read inside the guarded body and converted only afterwards, so a failing
// read throws before an object is made. A result looks like { zeroRtt: "accepted", connectMs: 42,
// earlyOpen: true }.
Napi::Value connection_connect_telemetry(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  struct Telemetry {
    ZeroRttOutcome zero_rtt;
    std::uint64_t connect_ms;
    bool early_open;
  };
  return sync_export(
      info.Env(), "connectTelemetry",
      [&] {
        const auto& c = *self.connection;
        return Telemetry{c.zero_rtt(), c.connect_ms(), c.early_open()};
      },
      [](Napi::Env env, Telemetry t) -> Napi::Value {
        Napi::Object o = Napi::Object::New(env);
        std::string_view name = zero_rtt_name(t.zero_rtt);
        o.Set("zeroRtt", Napi::String::New(env, name.data(), name.size()));
        o.Set("connectMs", number(env, t.connect_ms));
        o.Set("earlyOpen", boolean(env, t.early_open));
        return o;
      });
}

Napi::Value connection_is_lan(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  return sync_export(info.Env(), "isLan", [&] { return self.connection->is_lan(); }, boolean);
}

Napi::Value connection_is_direct(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  return sync_export(info.Env(), "isDirect", [&] { return self.connection->is_direct(); }, boolean);
}

Napi::Value connection_remote_node_id(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  return sync_export(
      info.Env(), "remoteNodeId", [&] { return self.connection->remote_node_id(); }, string_value);
}

Napi::Value connection_max_datagram_size(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  return sync_export(
      info.Env(), "maxDatagramSize", [&] { return self.connection->max_datagram_size(); },
      [](Napi::Env env, std::optional<std::uint32_t> max) -> Napi::Value {
        // Null keeps "no maximum" apart from a maximum of 0; a 32-bit value always fits a double
        // exactly.
        if (!max) return env.Null();
        return number(env, *max);
      });
}

Napi::Value connection_datagram_send_buffer_space(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  return sync_export(
      info.Env(), "datagramSendBufferSpace", [&] { return self.connection->datagram_send_buffer_space(); }, number);
}

// Credit goes to the inbox, not to the connection. A non-number throws a plain TypeError before
// the guard, while a number outside the range throws a coded Error from inside it.
Napi::Value connection_release_received(const Napi::CallbackInfo& info, JsLattisConnection& self) {
  Napi::Env env = info.Env();
  double data = to_number(env, info[0], "");
  double control = to_number(env, info[1], "");
  return sync_export(
      env, "releaseReceived",
      [&]() -> std::expected<void, LattisError> {
        auto d = check_range("data", data, kMaxSafeInteger);
        if (!d) return std::unexpected(d.error());
        // Both amounts are checked before either is credited, so a refused control amount does not
        // leave the data amount already given back.
        auto c = check_range("control", control, kMaxSafeInteger);
        if (!c) return std::unexpected(c.error());
        return self.inbox->credit(*d, *c);
      },
      undefined);
}

}  // namespace

// Must run on the JavaScript thread. The native value is filled in completely before new_instance,
// which passes its pointer to the constructor; if no object takes it over, the unique_ptr frees it
// and drops both shared references.
Napi::Object new_connection_object(Napi::Env env, std::shared_ptr<lattis_ffi::LattisConnection> connection,
                                   std::shared_ptr<InboxShared> inbox) {
  auto native = std::make_unique<JsLattisConnection>();
  native->connection = std::move(connection);
  native->inbox = std::move(inbox);
  return new_instance(env, env_data(env).connection_class, std::move(native));
}

// Each method is entered through js_entry, which turns C++ exceptions into JavaScript ones, and
// with_receiver, which checks the type tag of `this`. Calling send on some other object therefore
// throws a TypeError instead of reading a foreign pointer.
Napi::Function define_connection_class(Napi::Env env) {
  using C = JsLattisConnection;
  return define_class(env, "LattisConnection", js_entry<refused_constructor<C>>,
                      {
                          method<C, connection_close_reason>("closeReason"),
                          method<C, connection_connect_telemetry>("connectTelemetry"),
                          method<C, connection_datagram_send_buffer_space>("datagramSendBufferSpace"),
                          method<C, connection_disconnect>("disconnect"),
                          method<C, connection_is_direct>("isDirect"),
                          method<C, connection_is_lan>("isLan"),
                          method<C, connection_max_datagram_size>("maxDatagramSize"),
                          method<C, connection_open_channel>("openChannel"),
                          method<C, connection_release_received>("releaseReceived"),
                          method<C, connection_remote_node_id>("remoteNodeId"),
                          method<C, connection_send>("send"),
                          method<C, connection_send_datagram>("sendDatagram"),
                      });
}

}  // namespace mirel::lattis_node
