/*
 * Moves results and errors from the binding runtime to the JavaScript thread of one environment,
 * and turns JavaScript arguments into C++ values. A call is registered with begin, finished with
 * complete and settled by run when the threadsafe function calls back; the queue, the abort
 * functions and the pending count are guarded by one mutex. Teardown clears alive_, after which
 * results are dropped instead of queued. The argument converters throw a TypeError on a wrong
 * type, while core errors become Errors with a code and detail, to be thrown or to reject a
 * Promise.
 */
#include "napi_frame.hpp"

#include <fmt/format.h>

namespace mirel::lattis_node {

std::shared_ptr<Settlements> Settlements::create(Napi::Env env) {
  auto self = std::make_shared<Settlements>();
  // The host keeps this heap-allocated shared_ptr as finalizer data, so the object behind the raw
  // context pointer lives until finalize deletes the holder.
  auto* holder = new std::shared_ptr<Settlements>(self);
  napi_value name = Napi::String::New(env, "lattis-node settle");
  napi_status s = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, holder, &Settlements::finalize,
                                                  self.get(), &Settlements::call_js, &self->tsfn_);
  if (s != napi_ok) {
    delete holder;
    NAPI_THROW_IF_FAILED(env, s, nullptr);
  }
  // A threadsafe function starts out referenced and would keep an idle process running; begin and
  // run take and drop that reference as calls come and go.
  NAPI_THROW_IF_FAILED(env, napi_unref_threadsafe_function(env, self->tsfn_), nullptr);
  // Registered after the function, so it runs before the host closes the function.
  NAPI_THROW_IF_FAILED(env, napi_add_env_cleanup_hook(env, &Settlements::cleanup, self.get()), nullptr);
  return self;
}

std::uint64_t Settlements::begin(Napi::Env env, std::function<void()> abort) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  aborts_.emplace(id, std::move(abort));
  // Only the step from 0 to 1 takes the reference. With two calls in flight the count goes 0, 1,
  // 2, 1, 0, and run drops the reference at the last step.
  if (pending_++ == 0 && alive_) napi_ref_threadsafe_function(env, tsfn_);
  return id;
}

void Settlements::complete(std::uint64_t id, Settle settle) {
  std::lock_guard lock(mutex_);
  if (!alive_) return;
  ready_.emplace_back(id, std::move(settle));
  // Only the first entry wakes the JavaScript thread, because run takes the whole queue: three
  // results queued before it runs cost one call.
  if (ready_.size() == 1) napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking);
}

void Settlements::call_js(napi_env env, napi_value, void* context, void*) {
  // Node-API passes a null env when it drains queued calls during teardown, and no JavaScript may
  // run then.
  if (env == nullptr) return;
  static_cast<Settlements*>(context)->run(Napi::Env(env));
}

void Settlements::run(Napi::Env env) {
  std::vector<std::pair<std::uint64_t, Settle>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(ready_);
    for (auto& [id, settle] : taken) aborts_.erase(id);
  }
  // Settling happens without the lock, since code reached from settle may start another call, and
  // begin takes this same non-recursive mutex.
  for (auto& [id, settle] : taken) {
    Napi::HandleScope scope(env);
    try {
      settle(env);
    } catch (const Napi::Error&) {
      // The environment is failing; the Promise cannot be settled.
    }
    std::lock_guard lock(mutex_);
    if (--pending_ == 0 && alive_) napi_unref_threadsafe_function(env, tsfn_);
  }
}

void Settlements::finalize(napi_env, void* data, void*) {
  auto* holder = static_cast<std::shared_ptr<Settlements>*>(data);
  {
    // The lock's scope ends before the delete, which may destroy the object and this mutex with
    // it.
    std::lock_guard lock((*holder)->mutex_);
    (*holder)->alive_ = false;
  }
  delete holder;
}

void Settlements::cleanup(void* arg) {
  auto* self = static_cast<Settlements*>(arg);
  std::unordered_map<std::uint64_t, std::function<void()>> aborts;
  std::vector<std::pair<std::uint64_t, Settle>> dropped;
  {
    std::lock_guard lock(self->mutex_);
    self->alive_ = false;
    // Swapping into locals lets the abort functions run, and the dropped closures be destroyed,
    // after the mutex is released.
    aborts.swap(self->aborts_);
    dropped.swap(self->ready_);
  }
  for (auto& [id, abort] : aborts) abort();
}

EnvData& env_data(Napi::Env env) {
  auto* data = env.GetInstanceData<EnvData>();
  if (data == nullptr) throw Napi::Error::New(env, "the module is not initialised in this environment");
  return *data;
}

void* take_pending_native(Napi::Env env) {
  EnvData& data = env_data(env);
  void* native = data.pending_native;
  // An empty slot tells new_instance that the constructor took the value, so it gives up its
  // unique_ptr; otherwise it would free an object that is already wrapped.
  data.pending_native = nullptr;
  return native;
}

void throw_type_error(Napi::Env env, const std::string& message) { throw Napi::TypeError::New(env, message); }

namespace {

// For "RelayModeArg.kind" this gives " on RelayModeArg.kind"; a positional argument passes an
// empty name and the message ends without a suffix.
std::string on(std::string_view where) { return where.empty() ? std::string() : fmt::format(" on {}", where); }

}  // namespace

std::vector<std::uint8_t> to_bytes(Napi::Env env, Napi::Value value, std::string_view where) {
  if (value.IsTypedArray()) {
    auto array = value.As<Napi::TypedArray>();
    if (array.TypedArrayType() == napi_uint8_array) {
      auto bytes = value.As<Napi::Uint8Array>();
      // The bytes are copied, so asynchronous work does not depend on JavaScript's memory. A Node
      // Buffer is a Uint8Array and passes; other typed arrays reach the throw below.
      return {bytes.Data(), bytes.Data() + bytes.ElementLength()};
    }
  }
  throw_type_error(env, "expected a Buffer" + on(where));
}

std::string to_text(Napi::Env env, Napi::Value value, std::string_view where) {
  if (!value.IsString()) throw_type_error(env, "expected a string" + on(where));
  return value.As<Napi::String>().Utf8Value();
}

std::vector<std::string> to_text_list(Napi::Env env, Napi::Value value, std::string_view where) {
  if (!value.IsArray()) throw_type_error(env, "expected an array of strings" + on(where));
  auto array = value.As<Napi::Array>();
  std::vector<std::string> out;
  out.reserve(array.Length());
  for (std::uint32_t i = 0; i < array.Length(); ++i) {
    Napi::Value item = array.Get(i);
    if (!item.IsString()) throw_type_error(env, "expected an array of strings" + on(where));
    out.push_back(item.As<Napi::String>().Utf8Value());
  }
  return out;
}

bool to_bool(Napi::Env env, Napi::Value value, std::string_view where) {
  if (!value.IsBoolean()) throw_type_error(env, "expected a boolean" + on(where));
  return value.As<Napi::Boolean>().Value();
}

// NaN, infinities and fractions pass, so a caller that needs a whole number in a range must check
// the result itself.
double to_number(Napi::Env env, Napi::Value value, std::string_view where) {
  if (!value.IsNumber()) throw_type_error(env, "expected a number" + on(where));
  return value.As<Napi::Number>().DoubleValue();
}

Napi::Object to_object(Napi::Env env, Napi::Value value, std::string_view type_name) {
  if (!value.IsObject()) throw_type_error(env, fmt::format("expected an object ({})", type_name));
  return value.As<Napi::Object>();
}

std::optional<Napi::Value> optional_field(Napi::Object object, const char* name) {
  Napi::Value v = object.Get(name);
  // Null counts as present here and goes on to the field's converter, unlike in is_absent, which
  // treats null as missing for positional arguments.
  if (v.IsUndefined()) return std::nullopt;
  return v;
}

Napi::Value required_field(Napi::Object object, const char* name) {
  auto v = optional_field(object, name);
  if (!v) throw_type_error(object.Env(), fmt::format("Missing field `{}`", name));
  return *v;
}

bool is_absent(Napi::Value value) { return value.IsUndefined() || value.IsNull(); }

Napi::Object close_reason_object(Napi::Env env, const LattisCloseReason& reason) {
  using K = LattisCloseReason::Kind;
  Napi::Object o = Napi::Object::New(env);
  switch (reason.kind) {
    case K::LocallyClosed: o.Set("kind", "locallyClosed"); break;
    case K::PeerClosed:
      o.Set("kind", "peerClosed");
      o.Set("code", Napi::Number::New(env, static_cast<double>(reason.code)));
      o.Set("reason", reason.reason);
      break;
    case K::TimedOut: o.Set("kind", "timedOut"); break;
    case K::Reset: o.Set("kind", "reset"); break;
    case K::EndpointClosed: o.Set("kind", "endpointClosed"); break;
    case K::Other:
      o.Set("kind", "other");
      o.Set("message", reason.message);
      break;
  }
  return o;
}

Napi::Value js_error(Napi::Env env, const LattisError& error) {
  try {
    faults::check(faults::Point::Convert, "js_error");
    ErrorShape shape = error_shape(error);
    Napi::Error e = Napi::Error::New(env, shape.message);
    Napi::Object o = e.Value();
    o.Set("code", Napi::String::New(env, shape.code.data(), shape.code.size()));
    Napi::Object detail = Napi::Object::New(env);
    for (const auto& [key, value] : shape.detail) {
      std::string k(key);
      if (const auto* text = std::get_if<std::string>(&value)) {
        detail.Set(k, *text);
      } else if (const auto* number = std::get_if<double>(&value)) {
        detail.Set(k, Napi::Number::New(env, *number));
      } else {
        detail.Set(k, close_reason_object(env, std::get<LattisCloseReason>(value)));
      }
    }
    o.Set("detail", detail);
    return o;
  } catch (...) {
    // A pending exception from the failed step is superseded by the plain error.
    if (env.IsExceptionPending()) (void)env.GetAndClearPendingException();
    // The fallback uses raw Node-API calls, which report failure by status instead of throwing,
    // and yields an Error without code or detail.
    std::string text = fallback_text(error);
    napi_value msg = nullptr;
    napi_value out = nullptr;
    napi_create_string_utf8(env, text.data(), text.size(), &msg);
    napi_create_error(env, nullptr, msg, &out);
    return Napi::Value(env, out);
  }
}

void throw_lattis(Napi::Env env, const LattisError& error) { throw Napi::Error(env, js_error(env, error)); }

// Either call consumes the deferred, so a Promise must pass through here only once.
void settle_promise(Napi::Env env, napi_deferred deferred, std::string_view, bool ok, napi_value value) {
  if (ok) {
    napi_resolve_deferred(env, deferred, value);
  } else {
    napi_reject_deferred(env, deferred, value);
  }
}

}  // namespace mirel::lattis_node
