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

asio::awaitable<std::expected<std::monostate, LattisError>> bind_future(
    std::vector<std::uint8_t> secret_key, std::expected<LattisRelayMode, LattisError> relay_mode) {
  if (!relay_mode) co_return std::unexpected(relay_mode.error());
  auto key = lattis_ffi::parse_secret_key(secret_key);
  support::wipe(secret_key.data(), secret_key.size());
  if (!key) co_return std::unexpected(key.error());
  auto mode = lattis_ffi::parse_relay_mode(*relay_mode);
  if (!mode) co_return std::unexpected(mode.error());
  co_return std::unexpected(not_built_error("bind"));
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
  return async_export<std::monostate>(
      env, "bind", bind_future(std::move(secret_key), std::move(relay_mode)),
      [](Napi::Env e, std::monostate) -> std::expected<Napi::Value, LattisError> { return e.Undefined(); });
}

}  // namespace

struct JsLattisEndpoint {
  static constexpr napi_type_tag kTag = {0x6d6972656c2d6c61ULL, 0x7474697300000001ULL};
  static constexpr const char* kStruct = "JsLattisEndpoint";
};

Napi::Function define_endpoint_class(Napi::Env env) {
  napi_property_descriptor bind = {"bind", nullptr, js_entry<endpoint_bind>, nullptr, nullptr, nullptr,
                                   napi_static, nullptr};
  return define_class(env, "LattisEndpoint", js_entry<refused_constructor<JsLattisEndpoint>>,
                      {
                          bind,
                          stub_method<JsLattisEndpoint, kConnect>("connect"),
                          stub_method<JsLattisEndpoint, kEnableLocalDiscovery>("enableLocalDiscovery"),
                          stub_method<JsLattisEndpoint, kIsClosed>("isClosed"),
                          stub_method<JsLattisEndpoint, kNetworkChange>("networkChange"),
                          stub_method<JsLattisEndpoint, kNodeId>("nodeId"),
                          stub_method<JsLattisEndpoint, kPeerRelay>("peerRelay"),
                          stub_method<JsLattisEndpoint, kSetPeerHint>("setPeerHint"),
                          stub_method<JsLattisEndpoint, kShutdown>("shutdown"),
                          stub_method<JsLattisEndpoint, kWaitShutdown>("waitShutdown"),
                      });
}

}  // namespace mirel::lattis_node
