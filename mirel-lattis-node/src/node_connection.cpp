// The JavaScript class LattisConnection.
#include "classes.hpp"
#include "stubs.hpp"

namespace mirel::lattis_node {

struct JsLattisConnection {
  static constexpr napi_type_tag kTag = {0x6d6972656c2d6c61ULL, 0x7474697300000002ULL};
  static constexpr const char* kStruct = "JsLattisConnection";
};

Napi::Function define_connection_class(Napi::Env env) {
  using C = JsLattisConnection;
  return define_class(env, "LattisConnection", js_entry<refused_constructor<C>>,
                      {
                          stub_method<C, kCloseReason>("closeReason"),
                          stub_method<C, kConnectTelemetry>("connectTelemetry"),
                          stub_method<C, kDatagramSendBufferSpace>("datagramSendBufferSpace"),
                          stub_method<C, kDisconnect>("disconnect"),
                          stub_method<C, kIsDirect>("isDirect"),
                          stub_method<C, kIsLan>("isLan"),
                          stub_method<C, kMaxDatagramSize>("maxDatagramSize"),
                          stub_method<C, kOpenChannel>("openChannel"),
                          stub_method<C, kReleaseReceived>("releaseReceived"),
                          stub_method<C, kRemoteNodeId>("remoteNodeId"),
                          stub_method<C, kSend>("send"),
                          stub_method<C, kSendDatagram>("sendDatagram"),
                      });
}

}  // namespace mirel::lattis_node
