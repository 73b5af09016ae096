// The binding structs that the JavaScript objects wrap, and the definition of each class
// in an environment.
#pragma once

#include <napi.h>

#include <memory>

#include "inbox.hpp"
#include "mirel/lattis_ffi/cancel.hpp"
#include "mirel/lattis_ffi/endpoint.hpp"
#include "mirel/lattis_ffi/connection.hpp"
#include "napi_frame.hpp"
#include "send_order.hpp"

namespace mirel::lattis_node {

struct JsLattisInbox {
  static constexpr napi_type_tag kTag = {0x6d6972656c2d6c61ULL, 0x7474697300000003ULL};
  static constexpr const char* kStruct = "JsLattisInbox";
  std::shared_ptr<InboxShared> inbox;
};

struct JsLattisCancelToken {
  static constexpr napi_type_tag kTag = {0x6d6972656c2d6c61ULL, 0x7474697300000004ULL};
  static constexpr const char* kStruct = "JsLattisCancelToken";
  std::shared_ptr<lattis_ffi::LattisCancelToken> token;
};

struct JsLattisEndpoint {
  static constexpr napi_type_tag kTag = {0x6d6972656c2d6c61ULL, 0x7474697300000001ULL};
  static constexpr const char* kStruct = "JsLattisEndpoint";
  std::shared_ptr<lattis_ffi::LattisEndpoint> endpoint;
};

struct JsLattisConnection {
  static constexpr napi_type_tag kTag = {0x6d6972656c2d6c61ULL, 0x7474697300000002ULL};
  static constexpr const char* kStruct = "JsLattisConnection";
  std::shared_ptr<lattis_ffi::LattisConnection> connection;
  std::shared_ptr<InboxShared> inbox;
  SendOrder send_order;
};

// A new LattisConnection object over a connection that delivers into `inbox`, with a fresh
// send order. JavaScript thread only.
Napi::Object new_connection_object(Napi::Env env, std::shared_ptr<lattis_ffi::LattisConnection> connection,
                                   std::shared_ptr<InboxShared> inbox);

Napi::Function define_endpoint_class(Napi::Env env);
Napi::Function define_connection_class(Napi::Env env);
Napi::Function define_inbox_class(Napi::Env env);
Napi::Function define_token_class(Napi::Env env);
Napi::Value node_id_for_secret_key(const Napi::CallbackInfo& info);

// Defines a class whose methods are `props`, in that order.
Napi::Function define_class(Napi::Env env, const char* name, napi_callback constructor,
                            const std::vector<napi_property_descriptor>& props);

// The constructor of a class that JavaScript may not instantiate: it wraps only what the
// module itself makes.
template <typename T>
Napi::Value refused_constructor(const Napi::CallbackInfo& info) {
  auto* native = static_cast<T*>(take_pending_native(info.Env()));
  if (native == nullptr) throw Napi::Error::New(info.Env(), "Class contains no `constructor`, can not new it!");
  wrap_tagged(info.Env(), info.This(), native);
  return info.Env().Undefined();
}

}  // namespace mirel::lattis_node
