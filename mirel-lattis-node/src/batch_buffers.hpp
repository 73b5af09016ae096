// Turning a drained batch's byte vectors into Buffers in few Node-API calls: small
// payloads are copied side by side into shared slabs (as Node's own Buffer pool does) and
// sliced in JavaScript; large ones get a Buffer each.
#pragma once

#include <napi.h>

#include <cstdint>
#include <vector>

#include "inbox.hpp"

namespace mirel::lattis_node {

// Compiles the slicing helper of this environment; called once at load.
Napi::FunctionReference make_batch_helper(Napi::Env env);

// [[name, Buffer], ...] for the messages.
napi_value message_array(Napi::Env env, std::vector<InboxMessage>& messages);
// [Buffer, ...] for the datagrams.
napi_value buffer_array(Napi::Env env, std::vector<std::vector<std::uint8_t>>& datagrams);

}  // namespace mirel::lattis_node
