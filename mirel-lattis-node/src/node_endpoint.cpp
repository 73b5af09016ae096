// The JavaScript class LattisEndpoint.
#include "mirel/lattis_ffi/config.hpp"

#include <fmt/format.h>

#include "classes.hpp"
#include "connect_sequence.hpp"
#include "mirel/support/wiping.hpp"

namespace mirel::lattis_node {

namespace {

using lattis_ffi::LattisRelayMode;

// relayMode as the core's relay mode, or the error that rejects the bind.
std::expected<LattisRelayMode, LattisError> map_relay_mode(const std::string& kind,
                                                           const std::optional<std::vector<std::string>>& urls) {
  // The kind and the presence of urls are judged together, and the comparison is case-sensitive.
  // "custom" with ["a"] gives Custom with one url, "custom" without urls is an error, "default"
  // without urls gives Default with an empty list, and "Default" is unknown.
  if (kind == "custom") {
    if (!urls) return std::unexpected(LattisError::invalid_argument("custom relay mode needs urls"));
    return LattisRelayMode{LattisRelayMode::Kind::Custom, *urls};
  }
  if (kind == "default" || kind == "disabled") {
    // Presence alone decides, not length: "disabled" with an empty array is refused too, while
    // "custom" with an empty array passes this function.
    if (urls) {
      return std::unexpected(
          LattisError::invalid_argument(fmt::format("relay mode {} takes no urls", lattis_ffi::debug_quote(kind))));
    }
    return LattisRelayMode{kind == "default" ? LattisRelayMode::Kind::Default : LattisRelayMode::Kind::Disabled, {}};
  }
  return std::unexpected(LattisError::invalid_argument(fmt::format("unknown relay mode {}", lattis_ffi::debug_quote(kind))));
}

using CoreEndpoint = std::shared_ptr<lattis_ffi::LattisEndpoint>;

asio::awaitable<std::expected<CoreEndpoint, LattisError>> bind_future(
    std::vector<std::uint8_t> secret_key, std::expected<LattisRelayMode, LattisError> relay_mode) {
  if (!relay_mode) {
    // On this path the key is not handed on, and freeing a vector does not clear its memory, so
    // the bytes are overwritten before the coroutine ends. This is the copy made by to_bytes; the
    // caller's Buffer is not touched.
    support::wipe(secret_key.data(), secret_key.size());
    co_return std::unexpected(relay_mode.error());
  }
  // The key is moved into the config and on into bind, so this coroutine does not make a second
  // copy of it.
  lattis_ffi::LattisEndpointConfig config{std::move(secret_key), std::move(*relay_mode)};
  auto bound = co_await lattis_ffi::LattisEndpoint::bind(std::move(config));
  co_return bound;
}

// The shared_ptr is held by value, so the core endpoint outlives the wait even if JavaScript drops
// its LattisEndpoint in the meantime.
asio::awaitable<std::expected<std::monostate, LattisError>> wait_shutdown_future(CoreEndpoint endpoint) {
  co_await endpoint->wait_shutdown();
  co_return std::monostate{};
}

// The core writes the line of a failed network-change task itself; the Promise resolves.
asio::awaitable<std::expected<std::monostate, LattisError>> network_change_future(CoreEndpoint endpoint) {
  co_await endpoint->network_change();
  co_return std::monostate{};
}


// Keeps "not given" apart from zero: a missing timeoutMs gives nullopt, 0 gives 0.0, and null
// throws a TypeError because optional_field treats it as present.
std::optional<double> optional_number(Napi::Env env, Napi::Object object, const char* field, std::string_view where) {
  auto v = optional_field(object, field);
  if (!v) return std::nullopt;
  return to_number(env, *v, where);
}

// Fields are read in order and the first wrong one throws, so a peer without nodeId reports that
// field even if directAddrs is wrong as well. Only types are checked here; an empty directAddrs
// array and strings of any content pass.
lattis_ffi::LattisPeerAddr peer_arg(Napi::Env env, Napi::Value value) {
  Napi::Object peer = to_object(env, value, "PeerAddrArg");
  lattis_ffi::LattisPeerAddr out;
  out.node_id = to_text(env, required_field(peer, "nodeId"), "PeerAddrArg.nodeId");
  out.direct_addrs = to_text_list(env, required_field(peer, "directAddrs"), "PeerAddrArg.directAddrs");
  if (auto relay = optional_field(peer, "relayUrl")) out.relay_url = to_text(env, *relay, "PeerAddrArg.relayUrl");
  return out;
}

// Conversion failures throw here, before the Promise exists; the option checks and
// everything after them reject it.
Napi::Value endpoint_connect(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  Napi::Env env = info.Env();
  ConnectRequest request;
  request.peer = peer_arg(env, info[0]);
  Napi::Object options = to_object(env, info[1], "ConnectOptionsArg");
  ConnectNumbers numbers;
  numbers.timeout_ms = optional_number(env, options, "timeoutMs", "ConnectOptionsArg.timeoutMs");
  request.local_discovery =
      to_bool(env, required_field(options, "localDiscovery"), "ConnectOptionsArg.localDiscovery");
  request.zero_rtt_early_open =
      to_bool(env, required_field(options, "zeroRttEarlyOpen"), "ConnectOptionsArg.zeroRttEarlyOpen");
  numbers.receive_budget_bytes =
      optional_number(env, options, "receiveBudgetBytes", "ConnectOptionsArg.receiveBudgetBytes");
  // The type tag is checked before the pointer is used, and the shared_ptr is copied, so the inbox
  // outlives its JavaScript wrapper while the connect is running.
  request.inbox = unwrap_tagged<JsLattisInbox>(env, info[2]).inbox;
  // The token is positional, so null and undefined both mean that there is none; anything else
  // must be a tagged instance or the call throws.
  if (!is_absent(info[3])) request.cancel = unwrap_tagged<JsLattisCancelToken>(env, info[3]).token;
  request.endpoint = self.endpoint;
  // The outcome is stored in the request instead of being thrown here, which leaves it to the
  // future to reject the Promise.
  request.numbers = check_connect_numbers(numbers);
  // Taken before the request is moved away below, since the converter needs the same inbox once
  // the connection is made.
  auto inbox = request.inbox;
  return async_export<std::shared_ptr<LattisConnection>>(
      env, "connect", connect_sequence(std::move(request)),
      [inbox](Napi::Env e, std::shared_ptr<LattisConnection> connection) -> std::expected<Napi::Value, LattisError> {
        // Runs on the JavaScript thread some time after the future finished, so the attachment is
        // checked at the moment the object would be made. On an error the Promise rejects, and
        // this reference to the connection is dropped.
        auto attached = still_attached(*inbox, *connection);
        if (!attached) return std::unexpected(attached.error());
        return new_connection_object(e, std::move(connection), inbox);
      });
}

Napi::Value endpoint_enable_local_discovery(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  return sync_export(
      info.Env(), "enableLocalDiscovery", [&] { return self.endpoint->enable_local_discovery(); }, undefined);
}

Napi::Value endpoint_network_change(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  return async_export<std::monostate>(info.Env(), "networkChange", network_change_future(self.endpoint),
                                      to_undefined);
}

// Wrong types throw before a Promise exists, but a bad combination of kind and urls rejects it.
// With relayMode "custom" as a bare string, to_object throws; with { kind: "custom" }, urls stays
// empty, map_relay_mode returns its error and bind_future delivers it.
Napi::Value endpoint_bind(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object config = to_object(env, info[0], "EndpointConfigArg");
  std::vector<std::uint8_t> secret_key =
      to_bytes(env, required_field(config, "secretKey"), "EndpointConfigArg.secretKey");
  Napi::Object relay = to_object(env, required_field(config, "relayMode"), "RelayModeArg");
  std::string kind = to_text(env, required_field(relay, "kind"), "RelayModeArg.kind");
  std::optional<std::vector<std::string>> urls;
  // An absent urls stays nullopt instead of becoming an empty list, because map_relay_mode tells
  // the two apart.
  if (auto v = optional_field(relay, "urls")) urls = to_text_list(env, *v, "RelayModeArg.urls");
  auto relay_mode = map_relay_mode(kind, urls);
  return async_export<CoreEndpoint>(
      env, "bind", bind_future(std::move(secret_key), std::move(relay_mode)),
      [](Napi::Env e, CoreEndpoint endpoint) -> std::expected<Napi::Value, LattisError> {
        auto native = std::make_unique<JsLattisEndpoint>();
        native->endpoint = std::move(endpoint);
        // The class reference belongs to one environment, so it is looked up through the env that
        // settles the Promise.
        return new_instance(e, env_data(e).endpoint_class, std::move(native));
      });
}

Napi::Value endpoint_node_id(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  return sync_export(
      info.Env(), "nodeId", [&] { return self.endpoint->node_id(); }, string_value);
}

Napi::Value endpoint_is_closed(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  return sync_export(
      info.Env(), "isClosed", [&] { return self.endpoint->is_closed(); }, boolean);
}

Napi::Value endpoint_shutdown(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  return sync_export(
      info.Env(), "shutdown", [&] { self.endpoint->shutdown(); }, undefined);
}

// Unlike shutdown, which returns undefined as soon as the core call returns, this gives a Promise
// that resolves when the core's wait ends.
Napi::Value endpoint_wait_shutdown(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  return async_export<std::monostate>(info.Env(), "waitShutdown", wait_shutdown_future(self.endpoint), to_undefined);
}

Napi::Value endpoint_peer_relay(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  std::string node_id = to_text(info.Env(), info[0], "");
  return sync_export(
      info.Env(), "peerRelay", [&] { return self.endpoint->peer_relay(node_id); },
      [](Napi::Env env, std::optional<std::string> relay) -> Napi::Value {
        // Null tells JavaScript that the core has no relay for this peer, as opposed to an error,
        // which is thrown.
        if (!relay) return env.Null();
        return Napi::String::New(env, *relay);
      });
}

// All four arguments are converted before the core is called, so a wrong type changes nothing
// there. The relay url may be null or undefined, but direct_addrs must be an array, if need be an
// empty one.
Napi::Value endpoint_set_peer_hint(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  Napi::Env env = info.Env();
  std::string node_id = to_text(env, info[0], "");
  std::optional<std::string> relay_url;
  if (!is_absent(info[1])) relay_url = to_text(env, info[1], "");
  std::vector<std::string> direct_addrs = to_text_list(env, info[2], "");
  double age_ms = to_number(env, info[3], "");
  return sync_export(
      env, "setPeerHint",
      [&]() -> std::expected<void, LattisError> {
        // The age is checked before the strings are moved out, and a refused age returns without
        // calling the core. The moves are fine because sync_export runs this body once.
        auto age = check_range("ageMs", age_ms, kMaxSafeInteger);
        if (!age) return std::unexpected(age.error());
        return self.endpoint->set_peer_hint(std::move(node_id), std::move(relay_url), std::move(direct_addrs), *age);
      },
      [](Napi::Env e) -> Napi::Value { return e.Undefined(); });
}

}  // namespace

Napi::Function define_endpoint_class(Napi::Env env) {
  // Written out by hand because method requires a LattisEndpoint as receiver, and bind is called
  // on the class before an instance exists. With napi_static alone the property is also read-only
  // and not enumerable, unlike the instance methods.
  napi_property_descriptor bind = {"bind", nullptr, js_entry<endpoint_bind>, nullptr, nullptr, nullptr,
                                   napi_static, nullptr};
  // JavaScript cannot create an endpoint with `new`; instances come from bind, whose converter
  // goes through new_instance.
  return define_class(env, "LattisEndpoint", js_entry<refused_constructor<JsLattisEndpoint>>,
                      {
                          bind,
                          method<JsLattisEndpoint, endpoint_connect>("connect"),
                          method<JsLattisEndpoint, endpoint_enable_local_discovery>("enableLocalDiscovery"),
                          method<JsLattisEndpoint, endpoint_is_closed>("isClosed"),
                          method<JsLattisEndpoint, endpoint_network_change>("networkChange"),
                          method<JsLattisEndpoint, endpoint_node_id>("nodeId"),
                          method<JsLattisEndpoint, endpoint_peer_relay>("peerRelay"),
                          method<JsLattisEndpoint, endpoint_set_peer_hint>("setPeerHint"),
                          method<JsLattisEndpoint, endpoint_shutdown>("shutdown"),
                          method<JsLattisEndpoint, endpoint_wait_shutdown>("waitShutdown"),
                      });
}

}  // namespace mirel::lattis_node
