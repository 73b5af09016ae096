// The frame every JavaScript call passes through: per-environment data, the wrapped
// instances with their type tags, argument conversion, the coded Errors, and the call
// wrappers sync_export and async_export.
#pragma once

#include <napi.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "binding_runtime.hpp"
#include "errors.hpp"

namespace mirel::lattis_node {

// Settles the Promises of one environment on its JavaScript thread. Results arrive from
// the binding runtime; a clean-up hook drops what is still pending when the environment
// is torn down (aborting the futures), so nothing completes into a dead environment.
class Settlements : public std::enable_shared_from_this<Settlements> {
 public:
  using Settle = std::function<void(Napi::Env)>;

  static std::shared_ptr<Settlements> create(Napi::Env env);

  // JavaScript thread: a new pending Promise (keeps the event loop alive until settled).
  std::uint64_t begin(Napi::Env env, std::function<void()> abort);
  // Any thread: the result of pending call `id`; dropped when the environment is gone.
  void complete(std::uint64_t id, Settle settle);

 private:
  static void call_js(napi_env env, napi_value, void* context, void*);
  static void finalize(napi_env, void* data, void*);
  static void cleanup(void* arg);
  void run(Napi::Env env);

  std::mutex mutex_;
  bool alive_ = true;
  napi_threadsafe_function tsfn_ = nullptr;
  std::vector<std::pair<std::uint64_t, Settle>> ready_;
  std::unordered_map<std::uint64_t, std::function<void()>> aborts_;
  std::uint64_t next_id_ = 1;
  std::size_t pending_ = 0;  // JavaScript thread only
};

// The module's state in one environment (the main thread, each Worker).
struct EnvData {
  Napi::FunctionReference endpoint_class;
  Napi::FunctionReference connection_class;
  Napi::FunctionReference inbox_class;
  Napi::FunctionReference token_class;
  // Slices a drained batch's slabs into Buffers.
  Napi::FunctionReference batch_helper;
  std::shared_ptr<Settlements> settlements;
  // The native value of the instance being made by the module itself; its presence is
  // what lets a refused constructor run.
  void* pending_native = nullptr;
};

EnvData& env_data(Napi::Env env);

// A TypeError in our words, without a code.
[[noreturn]] void throw_type_error(Napi::Env env, const std::string& message);

// Wraps `native` in `object` and tags it as a `T`.
template <typename T>
void wrap_tagged(Napi::Env env, napi_value object, T* native) {
  napi_status s = napi_wrap(
      env, object, native, [](napi_env, void* data, void*) { delete static_cast<T*>(data); }, nullptr, nullptr);
  if (s != napi_ok) {
    delete native;
    NAPI_THROW_IF_FAILED_VOID(env, s);
  }
  NAPI_THROW_IF_FAILED_VOID(env, napi_type_tag_object(env, object, &T::kTag));
}

// The native value of `value`, which must be an object tagged as a `T`.
template <typename T>
T& unwrap_tagged(Napi::Env env, napi_value value) {
  napi_valuetype type;
  NAPI_THROW_IF_FAILED(env, napi_typeof(env, value, &type), *static_cast<T*>(nullptr));
  bool tagged = false;
  if (type == napi_object) {
    NAPI_THROW_IF_FAILED(env, napi_check_object_type_tag(env, value, &T::kTag, &tagged), *static_cast<T*>(nullptr));
  }
  if (!tagged) throw_type_error(env, std::string("expected an instance of ") + T::kStruct);
  void* native = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_unwrap(env, value, &native), *static_cast<T*>(nullptr));
  return *static_cast<T*>(native);
}

// Makes an instance of a registered class from the native path JavaScript cannot reach.
template <typename T>
Napi::Object new_instance(Napi::Env env, Napi::FunctionReference& cls, std::unique_ptr<T> native) {
  EnvData& data = env_data(env);
  if (cls.IsEmpty()) throw Napi::Error::New(env, std::string(T::kStruct) + " is not registered in this environment");
  data.pending_native = native.get();
  napi_value object = nullptr;
  napi_status s = napi_new_instance(env, cls.Value(), 0, nullptr, &object);
  bool taken = data.pending_native == nullptr;
  data.pending_native = nullptr;
  if (taken) (void)native.release();  // the constructor wrapped it
  NAPI_THROW_IF_FAILED(env, s, Napi::Object());
  if (!taken) throw Napi::Error::New(env, std::string(T::kStruct) + " was not made");
  return Napi::Object(env, object);
}

// For the constructor of a class: the native value the module is making, or nothing when
// JavaScript called `new` itself.
void* take_pending_native(Napi::Env env);

// Runs a method body; errors of the binding layer are thrown into JavaScript, and nothing
// escapes into Node-API.
template <Napi::Value (*Fn)(const Napi::CallbackInfo&)>
napi_value js_entry(napi_env raw_env, napi_callback_info raw_info) {
  Napi::Env env(raw_env);
  try {
    try {
      Napi::CallbackInfo info(raw_env, raw_info);
      return Fn(info);
    } catch (const Napi::Error& e) {
      e.ThrowAsJavaScriptException();
    } catch (const std::exception& e) {
      Napi::Error::New(env, e.what()).ThrowAsJavaScriptException();
    } catch (...) {
      Napi::Error::New(env, "unexpected failure").ThrowAsJavaScriptException();
    }
  } catch (...) {
    // Nothing can be thrown into an environment that is being torn down.
  }
  return nullptr;
}

// A method whose receiver must be a `T`.
template <typename T, Napi::Value (*Fn)(const Napi::CallbackInfo&, T&)>
Napi::Value with_receiver(const Napi::CallbackInfo& info) {
  return Fn(info, unwrap_tagged<T>(info.Env(), info.This()));
}

template <typename T, Napi::Value (*Fn)(const Napi::CallbackInfo&, T&)>
napi_property_descriptor method(const char* name) {
  return {name, nullptr, js_entry<with_receiver<T, Fn>>, nullptr, nullptr, nullptr,
          static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable), nullptr};
}

// Argument conversion. `where` names the argument's type and field ("EndpointConfigArg.secretKey"),
// or is empty for a positional argument.
std::vector<std::uint8_t> to_bytes(Napi::Env env, Napi::Value value, std::string_view where);
std::string to_text(Napi::Env env, Napi::Value value, std::string_view where);
std::vector<std::string> to_text_list(Napi::Env env, Napi::Value value, std::string_view where);
bool to_bool(Napi::Env env, Napi::Value value, std::string_view where);
double to_number(Napi::Env env, Napi::Value value, std::string_view where);
Napi::Object to_object(Napi::Env env, Napi::Value value, std::string_view type_name);
// A field read by name; missing and `undefined` give nothing.
std::optional<Napi::Value> optional_field(Napi::Object object, const char* name);
// A required field: missing or `undefined` throws "Missing field `<name>`".
Napi::Value required_field(Napi::Object object, const char* name);
// An optional positional argument: `undefined` and `null` are absent.
bool is_absent(Napi::Value value);

Napi::Object close_reason_object(Napi::Env env, const LattisCloseReason& reason);
// The coded Error of a core error, or the plain fallback when it cannot be built.
Napi::Value js_error(Napi::Env env, const LattisError& error);
[[noreturn]] void throw_lattis(Napi::Env env, const LattisError& error);

// Runs `body` (a value, or a value or LattisError) under a panic barrier and converts its
// value with `to_js`; a LattisError or Internal is thrown as a coded Error.
template <typename Body, typename ToJs>
Napi::Value sync_export(Napi::Env env, std::string_view op, Body&& body, ToJs&& to_js) {
  auto r = guard(op, std::forward<Body>(body));
  if (!r) throw_lattis(env, r.error());
  if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
    return to_js(env);
  } else {
    return to_js(env, std::move(*r));
  }
}

template <typename T>
using Convert = std::function<std::expected<Napi::Value, LattisError>(Napi::Env, T)>;

// The plain conversions the exports share: for sync_export, and for a future's value.
inline Napi::Value undefined(Napi::Env env) { return env.Undefined(); }
inline Napi::Value boolean(Napi::Env env, bool v) { return Napi::Boolean::New(env, v); }
inline Napi::Value string_value(Napi::Env env, const std::string& v) { return Napi::String::New(env, v); }
inline std::expected<Napi::Value, LattisError> to_undefined(Napi::Env env, std::monostate) { return env.Undefined(); }

void settle_promise(Napi::Env env, napi_deferred deferred, std::string_view op, bool ok, napi_value value);

// Returns a Promise at once; `future` runs under guard_async on the binding runtime, and
// its value is turned into the resolution by `convert` on the JavaScript thread (under a
// panic barrier). Core errors reject the Promise with their coded Error.
template <typename T>
Napi::Value async_export(Napi::Env env, std::string op, asio::awaitable<std::expected<T, LattisError>> future,
                         Convert<T> convert) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise), Napi::Value());
  auto settlements = env_data(env).settlements;
  struct Control {
    explicit Control(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;
  };
  auto control = std::make_shared<Control>(binding_executor());
  std::uint64_t id = settlements->begin(env, [control] {
    asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
  });
  auto done = [settlements, control, id, deferred, op, convert = std::move(convert)](
                  std::exception_ptr failure, std::expected<T, LattisError> result) mutable {
    if (failure) return;  // aborted with its environment
    settlements->complete(id, [deferred, op = std::move(op), convert = std::move(convert),
                               result = std::move(result)](Napi::Env env) mutable {
      if (!result) {
        settle_promise(env, deferred, op, false, js_error(env, result.error()));
        return;
      }
      std::expected<Napi::Value, LattisError> value;
      try {
        faults::check(faults::Point::Convert, op);
        value = convert(env, std::move(*result));
      } catch (const Napi::Error& e) {
        settle_promise(env, deferred, op, false, e.Value());
        return;
      } catch (...) {
        value = std::unexpected(panic_error(op));
      }
      if (!value) {
        settle_promise(env, deferred, op, false, js_error(env, value.error()));
        return;
      }
      settle_promise(env, deferred, op, true, *value);
    });
  };
  asio::co_spawn(control->strand, guard_async<T>(op, std::move(future)),
                 asio::bind_cancellation_slot(control->signal.slot(), std::move(done)));
  return Napi::Value(env, promise);
}

}  // namespace mirel::lattis_node
