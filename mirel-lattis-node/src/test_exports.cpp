#include "test_exports.hpp"

#include <thread>

#include "channel.hpp"
#include "classes.hpp"
#include "mirel/support/thread.hpp"

namespace mirel::lattis_node {

namespace {

// failNext(point, op): the next call of `op` at `point` ("body", "future", "convert",
// "listener") fails unexpectedly.
Napi::Value fail_next(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string point_text = to_text(env, info[0], "");
  std::string op = to_text(env, info[1], "");
  faults::Point point;
  if (!faults::parse_point(point_text, point)) throw_type_error(env, "unknown failure point " + point_text);
  faults::arm(point, op);
  return env.Undefined();
}

// feedInbox(inbox, {count, size, threads, channel, datagrams, listener}): native threads
// deliver `count` frames (or datagrams) of `size` bytes each, split over `threads`
// threads. With `listener`, through one listener that the last thread releases; with
// `sync`, on the calling thread before the call returns. Returns a Promise that resolves
// once every frame was delivered.
Napi::Value feed_inbox(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto& inbox = unwrap_tagged<JsLattisInbox>(env, info[0]);
  Napi::Object o = to_object(env, info[1], "FeedOptions");
  auto number = [&](const char* name, double fallback) {
    auto v = optional_field(o, name);
    return v ? to_number(env, *v, name) : fallback;
  };
  auto count = static_cast<std::uint64_t>(number("count", 1));
  auto size = static_cast<std::size_t>(number("size", 64));
  auto threads = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(number("threads", 1)));
  LattisChannel channel = LattisChannel::Rpc;
  if (auto v = optional_field(o, "channel")) {
    auto parsed = parse_js_channel(to_text(env, *v, "channel"));
    if (!parsed) throw_type_error(env, "unknown channel");
    channel = *parsed;
  }
  bool datagrams = false;
  if (auto v = optional_field(o, "datagrams")) datagrams = to_bool(env, *v, "datagrams");
  std::shared_ptr<InboxListener> listener;
  if (auto v = optional_field(o, "listener"); v && to_bool(env, *v, "listener")) {
    listener = std::make_shared<InboxListener>(inbox.inbox);
  }
  bool inline_feed = false;
  if (auto v = optional_field(o, "sync")) inline_feed = to_bool(env, *v, "sync");
  auto shared = inbox.inbox;
  // The returned Promise resolves once every thread has delivered its share.
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_promise(env, &deferred, &promise), Napi::Value());
  auto settlements = env_data(env).settlements;
  std::uint64_t id = settlements->begin(env, [] {});
  auto remaining = std::make_shared<std::atomic<std::uint64_t>>(threads);
  auto finished = [settlements, id, deferred, remaining] {
    if (remaining->fetch_sub(1) != 1) return;
    settlements->complete(id, [deferred](Napi::Env e) { settle_promise(e, deferred, "feedInbox", true, e.Undefined()); });
  };
  for (std::uint64_t t = 0; t < threads; ++t) {
    std::uint64_t n = count / threads + (t < count % threads ? 1 : 0);
    auto body = [shared, listener, n, size, channel, datagrams, finished] {
      for (std::uint64_t i = 0; i < n; ++i) {
        std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(i));
        if (datagrams) {
          listener ? listener->on_datagram(std::move(bytes)) : shared->on_datagram(std::move(bytes));
        } else {
          listener ? listener->on_message(channel, std::move(bytes)) : shared->on_message(channel, std::move(bytes));
        }
      }
      finished();
    };
    if (inline_feed) {
      body();
      continue;
    }
    auto thread = support::spawn_thread("inbox-feeder", std::move(body));
    if (!thread) throw Napi::Error::New(env, "cannot start a feeder thread");
    thread->detach();
  }
  return Napi::Value(env, promise);
}

// closeInbox(inbox, message): the core's end of the connection, as Other(message).
Napi::Value close_inbox(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto& inbox = unwrap_tagged<JsLattisInbox>(env, info[0]);
  inbox.inbox->on_closed(LattisCloseReason::other(to_text(env, info[1], "")));
  return env.Undefined();
}

// attachInbox(inbox): the inbox taken and settled by a successful connect.
Napi::Value attach_inbox(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto& inbox = unwrap_tagged<JsLattisInbox>(env, info[0]);
  auto reserved = inbox.inbox->reserve_connect();
  if (!reserved) throw_lattis(env, reserved.error());
  auto settled = inbox.inbox->settle_success();
  if (!settled) throw_lattis(env, settled.error());
  return env.Undefined();
}

// syncOp(op) and asyncOp(op, value): a synchronous body and a Promise whose future and
// conversion run under the module's barriers with the operation name `op`.
Napi::Value sync_op(const Napi::CallbackInfo& info) {
  std::string op = to_text(info.Env(), info[0], "");
  return sync_export(
      info.Env(), op, [] { return true; },
      [](Napi::Env env, bool v) -> Napi::Value { return Napi::Boolean::New(env, v); });
}

asio::awaitable<std::expected<double, LattisError>> echo(double value) { co_return value; }

Napi::Value async_op(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string op = to_text(env, info[0], "");
  double value = to_number(env, info[1], "");
  return async_export<double>(env, op, echo(value),
                              [](Napi::Env e, double v) -> std::expected<Napi::Value, LattisError> {
                                return Napi::Number::New(e, v);
                              });
}

// sampleErrors(): the coded Error of one core error of each variant, in variant order.
Napi::Value sample_errors(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const LattisError samples[] = {
      LattisError::invalid_argument("bad input"),
      LattisError::timeout("connect"),
      LattisError::connect_failed("handshake: refused"),
      LattisError::cancelled(),
      LattisError::stream_failed("could not open the rpc channel"),
      LattisError::connection_closed(LattisCloseReason::peer_closed(7, "bye")),
      LattisError::endpoint_closed(),
      LattisError::message_too_large(5242880, 4194304),
      LattisError::datagram_too_large(2000, 1200),
      LattisError::datagrams_unsupported(),
      LattisError::internal("panic in send"),
  };
  Napi::Array out = Napi::Array::New(env);
  std::uint32_t i = 0;
  for (const auto& e : samples) out.Set(i++, js_error(env, e));
  return out;
}

// sampleCloseReasons(): the close-reason object of each variant, in variant order.
Napi::Value sample_close_reasons(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const LattisCloseReason samples[] = {
      LattisCloseReason::locally_closed(), LattisCloseReason::peer_closed(18446744073709551615ULL, "gone"),
      LattisCloseReason::timed_out(),      LattisCloseReason::reset(),
      LattisCloseReason::endpoint_closed(), LattisCloseReason::other("inbox disposed"),
  };
  Napi::Array out = Napi::Array::New(env);
  std::uint32_t i = 0;
  for (const auto& r : samples) out.Set(i++, close_reason_object(env, r));
  return out;
}

Napi::Value function(Napi::Env env, const char* name, napi_callback cb) {
  napi_value fn = nullptr;
  NAPI_THROW_IF_FAILED(env, napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, nullptr, &fn), Napi::Value());
  return Napi::Value(env, fn);
}

}  // namespace

void add_test_exports(Napi::Env env, Napi::Object exports) {
  Napi::Object t = Napi::Object::New(env);
  t.Set("failNext", function(env, "failNext", js_entry<fail_next>));
  t.Set("feedInbox", function(env, "feedInbox", js_entry<feed_inbox>));
  t.Set("closeInbox", function(env, "closeInbox", js_entry<close_inbox>));
  t.Set("attachInbox", function(env, "attachInbox", js_entry<attach_inbox>));
  t.Set("sampleErrors", function(env, "sampleErrors", js_entry<sample_errors>));
  t.Set("sampleCloseReasons", function(env, "sampleCloseReasons", js_entry<sample_close_reasons>));
  t.Set("syncOp", function(env, "syncOp", js_entry<sync_op>));
  t.Set("asyncOp", function(env, "asyncOp", js_entry<async_op>));
  exports.Set("__testing", t);
}

}  // namespace mirel::lattis_node
