// The JavaScript class LattisEndpoint.
#include "mirel/lattis_ffi/config.hpp"

#include <fmt/format.h>

#include "classes.hpp"
#include "mirel/support/wiping.hpp"
#include "stubs.hpp"

namespace mirel::lattis_node {

namespace {

using lattis_ffi::LattisRelayMode;

// relayMode as the core's relay mode, or the error that rejects the bind.
std::expected<LattisRelayMode, LattisError> map_relay_mode(const std::string& kind,
                                                           const std::optional<std::vector<std::string>>& urls) {
  if (kind == "custom") {
    if (!urls) return std::unexpected(LattisError::invalid_argument("custom relay mode needs urls"));
    return LattisRelayMode{LattisRelayMode::Kind::Custom, *urls};
  }
  if (kind == "default" || kind == "disabled") {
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
    support::wipe(secret_key.data(), secret_key.size());
    co_return std::unexpected(relay_mode.error());
  }
  lattis_ffi::LattisEndpointConfig config{std::move(secret_key), std::move(*relay_mode)};
  auto bound = co_await lattis_ffi::LattisEndpoint::bind(std::move(config));
  co_return bound;
}

asio::awaitable<std::expected<std::monostate, LattisError>> wait_shutdown_future(CoreEndpoint endpoint) {
  co_await endpoint->wait_shutdown();
  co_return std::monostate{};
}

Napi::Value endpoint_bind(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object config = to_object(env, info[0], "EndpointConfigArg");
  std::vector<std::uint8_t> secret_key =
      to_bytes(env, required_field(config, "secretKey"), "EndpointConfigArg.secretKey");
  Napi::Object relay = to_object(env, required_field(config, "relayMode"), "RelayModeArg");
  std::string kind = to_text(env, required_field(relay, "kind"), "RelayModeArg.kind");
  std::optional<std::vector<std::string>> urls;
  if (auto v = optional_field(relay, "urls")) urls = to_text_list(env, *v, "RelayModeArg.urls");
  auto relay_mode = map_relay_mode(kind, urls);
  return async_export<CoreEndpoint>(
      env, "bind", bind_future(std::move(secret_key), std::move(relay_mode)),
      [](Napi::Env e, CoreEndpoint endpoint) -> std::expected<Napi::Value, LattisError> {
        auto native = std::make_unique<JsLattisEndpoint>();
        native->endpoint = std::move(endpoint);
        return new_instance(e, env_data(e).endpoint_class, std::move(native));
      });
}

Napi::Value endpoint_node_id(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  return sync_export(
      info.Env(), "nodeId", [&] { return self.endpoint->node_id(); },
      [](Napi::Env env, std::string id) -> Napi::Value { return Napi::String::New(env, id); });
}

Napi::Value endpoint_is_closed(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  return sync_export(
      info.Env(), "isClosed", [&] { return self.endpoint->is_closed(); },
      [](Napi::Env env, bool closed) -> Napi::Value { return Napi::Boolean::New(env, closed); });
}

Napi::Value endpoint_shutdown(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  return sync_export(
      info.Env(), "shutdown", [&] { self.endpoint->shutdown(); },
      [](Napi::Env env) -> Napi::Value { return env.Undefined(); });
}

Napi::Value endpoint_wait_shutdown(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  return async_export<std::monostate>(
      info.Env(), "waitShutdown", wait_shutdown_future(self.endpoint),
      [](Napi::Env e, std::monostate) -> std::expected<Napi::Value, LattisError> { return e.Undefined(); });
}

Napi::Value endpoint_peer_relay(const Napi::CallbackInfo& info, JsLattisEndpoint& self) {
  std::string node_id = to_text(info.Env(), info[0], "");
  return sync_export(
      info.Env(), "peerRelay", [&] { return self.endpoint->peer_relay(node_id); },
      [](Napi::Env env, std::optional<std::string> relay) -> Napi::Value {
        if (!relay) return env.Null();
        return Napi::String::New(env, *relay);
      });
}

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
        auto age = check_range("ageMs", age_ms, kMaxSafeInteger);
        if (!age) return std::unexpected(age.error());
        return self.endpoint->set_peer_hint(std::move(node_id), std::move(relay_url), std::move(direct_addrs), *age);
      },
      [](Napi::Env e) -> Napi::Value { return e.Undefined(); });
}

}  // namespace

Napi::Function define_endpoint_class(Napi::Env env) {
  napi_property_descriptor bind = {"bind", nullptr, js_entry<endpoint_bind>, nullptr, nullptr, nullptr,
                                   napi_static, nullptr};
  return define_class(env, "LattisEndpoint", js_entry<refused_constructor<JsLattisEndpoint>>,
                      {
                          bind,
                          stub_method<JsLattisEndpoint, kConnect>("connect"),
                          stub_method<JsLattisEndpoint, kEnableLocalDiscovery>("enableLocalDiscovery"),
                          method<JsLattisEndpoint, endpoint_is_closed>("isClosed"),
                          stub_method<JsLattisEndpoint, kNetworkChange>("networkChange"),
                          method<JsLattisEndpoint, endpoint_node_id>("nodeId"),
                          method<JsLattisEndpoint, endpoint_peer_relay>("peerRelay"),
                          method<JsLattisEndpoint, endpoint_set_peer_hint>("setPeerHint"),
                          method<JsLattisEndpoint, endpoint_shutdown>("shutdown"),
                          method<JsLattisEndpoint, endpoint_wait_shutdown>("waitShutdown"),
                      });
}

}  // namespace mirel::lattis_node
