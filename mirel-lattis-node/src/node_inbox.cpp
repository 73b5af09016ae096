// The JavaScript classes LattisInbox and LattisCancelToken, the function
// nodeIdForSecretKey, and the waker that calls an inbox's notify function.
#include <fmt/format.h>

#include "batch_buffers.hpp"
#include "channel.hpp"
#include "classes.hpp"
#include "mirel/lattis_ffi/config.hpp"
#include "mirel/support/diag.hpp"

namespace mirel::lattis_node {

namespace {

// Calls `notify` on the JavaScript thread through a thread-safe function: unlimited queue,
// never blocking, not keeping the event loop alive. Once the host has finalized the
// function (released, or the environment torn down), wake() answers false and never
// touches it again.
class TsfnWaker final : public InboxWaker {
 public:
  // Kept by both the waker and the host's finalizer, so it outlives whichever goes first. The
  // mutex guards the two flags and each wake or release made on the handle: `alive` ends when the
  // host finalizes the function, `released` when the waker gives up its reference.
  struct Shared {
    std::mutex mutex;
    bool alive = true;
    bool released = false;
    napi_threadsafe_function tsfn = nullptr;
  };

  static std::shared_ptr<TsfnWaker> create(Napi::Env env, Napi::Value notify) {
    auto shared = std::make_shared<Shared>();
    // The finalizer gets a reference of its own, on the heap because the host carries it as a
    // plain pointer. It keeps the state valid for finalize even when the waker is long gone.
    auto* holder = new std::shared_ptr<Shared>(shared);
    napi_value name = Napi::String::New(env, "lattis-node inbox notify");
    // The 0 means a queue without limit, the 1 is the single thread reference that the destructor
    // gives back.
    napi_status s = napi_create_threadsafe_function(env, notify, nullptr, name, 0, 1, holder, &finalize, nullptr,
                                                    &call_js, &shared->tsfn);
    if (s != napi_ok) {
      // No function exists whose finalizer would free the holder, so it is freed here.
      delete holder;
      const napi_extended_error_info* info = nullptr;
      napi_get_last_error_info(env, &info);
      // The text is copied before the next call on `env`, which may overwrite the host's error
      // record.
      std::string why = info && info->error_message ? info->error_message : "cannot create the thread-safe function";
      // A pending exception is dropped so that the coded error below is the one JavaScript sees.
      if (env.IsExceptionPending()) (void)env.GetAndClearPendingException();
      throw_lattis(env, LattisError::invalid_argument(fmt::format("notify: {}", why)));
    }
    napi_unref_threadsafe_function(env, shared->tsfn);
    return std::make_shared<TsfnWaker>(std::move(shared));
  }

  explicit TsfnWaker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Gives back the reference taken at creation, unless the host already finalized the function.
  // Holding the mutex keeps finalize from running between the check and the release.
  ~TsfnWaker() override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->alive && !shared_->released) napi_release_threadsafe_function(shared_->tsfn, napi_tsfn_release);
    shared_->released = true;
  }

  // True means only that a call was queued, not that notify has run; a refusal by the host also
  // gives false.
  bool wake() override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->alive || shared_->released) return false;
    return napi_call_threadsafe_function(shared_->tsfn, nullptr, napi_tsfn_nonblocking) == napi_ok;
  }

 private:
  static void call_js(napi_env env, napi_value notify, void*, void*) {
    // The host passes null for both when it empties the queue during teardown, and then no
    // JavaScript may run.
    if (env == nullptr || notify == nullptr) return;
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    napi_value result = nullptr;
    if (napi_call_function(env, undefined, notify, 1, &undefined, &result) != napi_pending_exception) return;
    // An exception thrown by notify goes to the process's uncaughtException, as one from
    // any other callback would; left pending, the host would only print a warning.
    napi_value error = nullptr;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
  }

  // Runs once the host is done with the function. Taking the mutex makes it wait for a wake or a
  // release in progress, and later ones see `alive` as false.
  static void finalize(napi_env, void* data, void*) {
    auto* holder = static_cast<std::shared_ptr<Shared>*>(data);
    {
      // The inner scope unlocks before the holder is deleted, because that may drop the last
      // reference and destroy the mutex with it.
      std::lock_guard lock((*holder)->mutex);
      (*holder)->alive = false;
    }
    delete holder;
  }

  std::shared_ptr<Shared> shared_;
};

// Builds the waker, then the inbox that uses it, and attaches the result to `this` only when both
// exist. Until then `native` is owned here, so a throw on the way frees it.
Napi::Value inbox_constructor(const Napi::CallbackInfo& info) {
  {
    Napi::Env env = info.Env();
    if (info.NewTarget().IsEmpty()) throw_type_error(env, "LattisInbox must be called with new");
    auto native = std::make_unique<JsLattisInbox>();
    // A failure to make the waker is the coded notify error, not a panic.
    auto waker = TsfnWaker::create(env, info[0]);
    auto made = guard("LattisInbox", [&] { return InboxShared::create(waker); });
    if (!made) throw_lattis(env, made.error());
    native->inbox = std::move(*made);
    wrap_tagged(env, info.This(), native.release());
    return env.Undefined();
  }
}

// Turns a drained batch into the plain object that JavaScript receives. It may throw at several
// steps, and inbox_drain handles that for all of them.
Napi::Object build_batch(Napi::Env env, InboxBatch& batch) {
  faults::check(faults::Point::Convert, "drain");
  napi_value messages = message_array(env, batch.messages);
  napi_value datagrams = buffer_array(env, batch.datagrams);
  Napi::Object out = Napi::Object::New(env);
  out.Set("messages", Napi::Value(env, messages));
  out.Set("datagrams", Napi::Value(env, datagrams));
  // Counters become JavaScript numbers, which are exact up to 2^53.
  out.Set("datagramsDropped", Napi::Number::New(env, static_cast<double>(batch.datagrams_dropped)));
  Napi::Object charge = Napi::Object::New(env);
  charge.Set("data", Napi::Number::New(env, static_cast<double>(batch.charge.data)));
  charge.Set("control", Napi::Number::New(env, static_cast<double>(batch.charge.control)));
  out.Set("charge", charge);
  // While the connection is open the property is absent, not set to undefined.
  if (batch.closed) out.Set("closed", close_reason_object(env, *batch.closed));
  return out;
}

Napi::Value inbox_drain(const Napi::CallbackInfo& info, JsLattisInbox& self) {
  Napi::Env env = info.Env();
  bool take_datagrams = true;
  // Options are read before the inbox is touched, so a bad option throws without taking anything
  // out. Without options, datagrams are taken too.
  if (!is_absent(info[0])) {
    Napi::Object options = to_object(env, info[0], "DrainOptions");
    if (auto v = optional_field(options, "datagrams")) take_datagrams = to_bool(env, *v, "DrainOptions.datagrams");
  }
  auto batch = guard("drain", [&] { return self.inbox->drain(take_datagrams); });
  if (!batch) throw_lattis(env, batch.error());
  // The batch has already been taken by drain, so a failed conversion cannot simply be retried.
  // The inbox is shut instead of going on with a gap, and the same exception still reaches the
  // caller.
  try {
    return build_batch(env, *batch);
  } catch (...) {
    support::diag("[lattis-node] {}; disposing the inbox and closing the connection", "inbox drain failed");
    self.inbox->shut("inbox drain failed", true);
    throw;
  }
}

// Uses the same shut call as a failed drain, but with another reason and with false as the second
// argument.
Napi::Value inbox_dispose(const Napi::CallbackInfo& info, JsLattisInbox& self) {
  return sync_export(
      info.Env(), "dispose", [&] { self.inbox->shut("inbox disposed", false); }, undefined);
}

Napi::Value token_constructor(const Napi::CallbackInfo& info) {
  {
    Napi::Env env = info.Env();
    if (info.NewTarget().IsEmpty()) throw_type_error(env, "LattisCancelToken must be called with new");
    // The token is created before the wrap, so `this` never carries a native object without one.
    auto native = std::make_unique<JsLattisCancelToken>();
    native->token = lattis_ffi::LattisCancelToken::create();
    wrap_tagged(env, info.This(), native.release());
    return env.Undefined();
  }
}

Napi::Value token_cancel(const Napi::CallbackInfo& info, JsLattisCancelToken& self) {
  return sync_export(
      info.Env(), "cancel", [&] { self.token->cancel(); }, undefined);
}

Napi::Value token_is_cancelled(const Napi::CallbackInfo& info, JsLattisCancelToken& self) {
  return sync_export(
      info.Env(), "isCancelled", [&] { return self.token->is_cancelled(); }, boolean);
}

}  // namespace

// The constructor goes through js_entry, while `method` hands each function the unwrapped native
// object as `self`.
Napi::Function define_inbox_class(Napi::Env env) {
  return define_class(env, "LattisInbox", js_entry<inbox_constructor>,
                      {method<JsLattisInbox, inbox_dispose>("dispose"), method<JsLattisInbox, inbox_drain>("drain")});
}

Napi::Function define_token_class(Napi::Env env) {
  return define_class(env, "LattisCancelToken", js_entry<token_constructor>,
                      {method<JsLattisCancelToken, token_cancel>("cancel"),
                       method<JsLattisCancelToken, token_is_cancelled>("isCancelled")});
}

Napi::Value node_id_for_secret_key(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto key = to_bytes(env, info[0], "");
  // The key is moved out inside the body, so the body can run only once. Capturing it by reference
  // works because the call ends before this function returns.
  return sync_export(
      env, "nodeIdForSecretKey", [&] { return lattis_ffi::lattis_node_id_for_secret_key(std::move(key)); },
      [](Napi::Env e, std::string id) -> Napi::Value { return Napi::String::New(e, id); });
}

}  // namespace mirel::lattis_node
