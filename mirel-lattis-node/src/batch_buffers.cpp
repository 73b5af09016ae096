#include "batch_buffers.hpp"

#include <cstring>
#include <string>

#include "channel.hpp"
#include "napi_frame.hpp"

namespace mirel::lattis_node {

namespace {

// Payloads below this size share slabs; a retained slice keeps at most one slab alive.
constexpr std::size_t kSmall = 4096;
constexpr std::size_t kSlab = 65536;
// In the per-item record: the item is a whole Buffer of its own, not a slab slice.
constexpr std::uint32_t kWhole = 0x100;
constexpr std::uint32_t kNoName = 0x200;

constexpr const char* kHelperSource = R"js(
(function (B, names) {
  'use strict';
  return function (stores, meta) {
    const n = meta.length >>> 2;
    const out = new Array(n);
    for (let i = 0, j = 0; i < n; i++, j += 4) {
      const store = stores[meta[j]];
      const tag = meta[j + 3];
      const buf = (tag & 0x100) ? store : B.from(store, meta[j + 1], meta[j + 2]);
      out[i] = (tag & 0x200) ? buf : [names[tag & 0xff], buf];
    }
    return out;
  };
}))js";

// Frees an adopted payload and takes its size off the collector's count.
void release_adopted(napi_env env, void*, void* hint) {
  auto* owned = static_cast<std::vector<std::uint8_t>*>(hint);
  std::int64_t total = 0;
  (void)napi_adjust_external_memory(env, -static_cast<std::int64_t>(owned->size()), &total);
  delete owned;
}

// A large payload's bytes, handed to JavaScript without a copy where the host allows
// memory it does not own behind an ArrayBuffer; copied otherwise. The adopted bytes are
// counted as the collector's external memory: uncounted, they looked free to it, so it
// collected the Buffers that JavaScript had long dropped only rarely, and meanwhile the
// core's threads kept taking fresh memory from the system for every frame they read
// (taking 64 KiB frames from the test peer: about 15% faster with the count).
napi_value adopt_or_copy(Napi::Env env, std::vector<std::uint8_t>& bytes) {
  napi_value store = nullptr;
  auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
  napi_status s =
      napi_create_external_arraybuffer(env, owned->data(), owned->size(), release_adopted, owned, &store);
  if (s == napi_ok) {
    std::int64_t total = 0;
    (void)napi_adjust_external_memory(env, static_cast<std::int64_t>(owned->size()), &total);
    return store;
  }
  bytes = std::move(*owned);
  delete owned;
  if (s != napi_no_external_buffers_allowed) NAPI_THROW_IF_FAILED(env, s, nullptr);
  void* data = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_arraybuffer(env, bytes.size(), &data, &store), nullptr);
  std::memcpy(data, bytes.data(), bytes.size());
  return store;
}

template <typename Item, typename Bytes, typename Tag>
napi_value build(Napi::Env env, std::vector<Item>& items, Bytes bytes_of, Tag tag_of) {
  std::size_t small_left = 0;
  for (auto& item : items) {
    if (bytes_of(item).size() < kSmall) small_left += bytes_of(item).size();
  }
  void* meta_data = nullptr;
  napi_value meta_buffer = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_arraybuffer(env, items.size() * 16, &meta_data, &meta_buffer), nullptr);
  auto* meta = static_cast<std::uint32_t*>(meta_data);
  napi_value stores = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_array(env, &stores), nullptr);
  std::uint32_t store_count = 0;
  std::uint8_t* slab = nullptr;
  std::size_t slab_size = 0;
  std::size_t slab_used = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::vector<std::uint8_t>& bytes = bytes_of(items[i]);
    std::uint32_t* rec = meta + i * 4;
    rec[3] = tag_of(items[i]);
    napi_value store = nullptr;
    if (bytes.size() >= kSmall) {
      rec[0] = store_count;
      rec[1] = 0;
      rec[2] = static_cast<std::uint32_t>(bytes.size());
      store = adopt_or_copy(env, bytes);
    } else {
      if (slab == nullptr || slab_size - slab_used < bytes.size()) {
        slab_size = std::max<std::size_t>(1, std::min(kSlab, small_left));
        void* data = nullptr;
        NAPI_THROW_IF_FAILED(env, napi_create_arraybuffer(env, slab_size, &data, &store), nullptr);
        slab = static_cast<std::uint8_t*>(data);
        slab_used = 0;
      }
      if (!bytes.empty()) std::memcpy(slab + slab_used, bytes.data(), bytes.size());
      rec[0] = store ? store_count : store_count - 1;
      rec[1] = static_cast<std::uint32_t>(slab_used);
      rec[2] = static_cast<std::uint32_t>(bytes.size());
      slab_used += bytes.size();
      small_left -= bytes.size();
    }
    if (store != nullptr) NAPI_THROW_IF_FAILED(env, napi_set_element(env, stores, store_count++, store), nullptr);
  }
  napi_value meta_view = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_typedarray(env, napi_uint32_array, items.size() * 4, meta_buffer, 0, &meta_view),
                       nullptr);
  Napi::Function helper = env_data(env).batch_helper.Value();
  return helper.Call({Napi::Value(env, stores), Napi::Value(env, meta_view)});
}

}  // namespace

Napi::FunctionReference make_batch_helper(Napi::Env env) {
  napi_value source = Napi::String::New(env, kHelperSource);
  napi_value outer = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_run_script(env, source, &outer), Napi::FunctionReference());
  Napi::Array names = Napi::Array::New(env, lattis_ffi::kAllChannels.size());
  for (LattisChannel c : lattis_ffi::kAllChannels) {
    std::string_view name = js_channel_name(c);
    names.Set(static_cast<std::uint32_t>(lattis_ffi::channel_index(c)), Napi::String::New(env, name.data(), name.size()));
  }
  Napi::Value buffer_class = env.Global().Get("Buffer");
  Napi::Value helper = Napi::Function(env, outer).Call({buffer_class, names});
  return Napi::Persistent(helper.As<Napi::Function>());
}

napi_value message_array(Napi::Env env, std::vector<InboxMessage>& messages) {
  return build(
      env, messages, [](InboxMessage& m) -> std::vector<std::uint8_t>& { return m.bytes; },
      [](const InboxMessage& m) -> std::uint32_t { return lattis_ffi::channel_index(m.channel); });
}

napi_value buffer_array(Napi::Env env, std::vector<std::vector<std::uint8_t>>& datagrams) {
  return build(
      env, datagrams, [](std::vector<std::uint8_t>& d) -> std::vector<std::uint8_t>& { return d; },
      [](const std::vector<std::uint8_t>&) -> std::uint32_t { return kNoName; });
}

}  // namespace mirel::lattis_node
