/*
 * Plays the desktop notification service on the session bus and keeps a log of the calls it gets,
 * for tests to inspect. A thread of its own runs a GLib main loop; onMethod answers calls there
 * and appends each to the log as a JSON line. The test's threads and that thread meet in State,
 * under its mutex. The constructor returns once the start has succeeded or failed, and the
 * destructor stops the loop and joins the thread. Signals go the other way, from the test's thread
 * through emit.
 */
#include "notification_server.hpp"

#include <gio/gio.h>

#include <nlohmann/json.hpp>

namespace mirel::testing {
namespace {

// GDBus checks incoming calls against this description before calling onMethod, so the argument
// types there can be taken as given. A signature changed here must change in the matching
// g_variant_get or g_variant_new as well.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

}  // namespace

struct NotificationServer::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> capabilities;
  std::vector<std::string> calls;
  std::vector<std::chrono::steady_clock::time_point> callTimes;
  // Starts at 1 because a replaces_id of 0 means that nothing is replaced.
  uint32_t nextId = 1;
  // Set when the start is over, whether it worked or not; owned tells which.
  bool ready = false;
  bool owned = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Null until the start has got far enough and again once shutdown begins; emit drops its signal
  // then.
  GDBusConnection* connection = nullptr;

  // Both lists grow under one lock, so entry i of callTimes belongs to entry i of calls. The
  // caller must not hold the mutex already.
  void record(nlohmann::ordered_json call, std::chrono::steady_clock::time_point arrived) {
    std::lock_guard lock(mutex);
    calls.push_back(call.dump());
    callTimes.push_back(arrived);
  }
};

namespace {

void onMethod(GDBusConnection* connection, const char*, const char*, const char*, const char* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<NotificationServer::State*>(data);
  // Read before any parsing or waiting for the lock, so that neither delays the recorded time.
  auto arrived = std::chrono::steady_clock::now();
  std::string name = method;
  if (name == "Notify") {
    const char *appName, *icon, *summary, *body;
    guint32 replaces;
    GVariant *actions, *hints;
    gint32 timeout;
    // The &s strings are borrowed from parameters and must not be freed. The @ values come with a
    // reference of their own, released below.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &appName, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    nlohmann::ordered_json call = {{"method", "Notify"}, {"app_name", appName}, {"replaces_id", replaces},
                                   {"summary", summary}, {"body", body}};
    nlohmann::ordered_json actionList = nlohmann::ordered_json::array();
    gsize count = 0;
    // Only the array is allocated here; the strings belong to actions, so they are copied into the
    // JSON before actions is released.
    const char** items = g_variant_get_strv(actions, &count);
    for (gsize i = 0; i < count; ++i) actionList.push_back(items[i]);
    g_free(items);
    call["actions"] = actionList;
    nlohmann::ordered_json hintKeys = nlohmann::ordered_json::array();
    GVariantIter iter;
    g_variant_iter_init(&iter, hints);
    const char* key;
    GVariant* value;
    // Only the hint names are logged. Each step hands over a reference to the value, which has to
    // be dropped.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      hintKeys.push_back(key);
      g_variant_unref(value);
    }
    call["hints"] = hintKeys;
    call["timeout"] = timeout;
    g_variant_unref(actions);
    g_variant_unref(hints);
    uint32_t id;
    {
      std::lock_guard lock(state->mutex);
      // A replacement keeps its id and uses up no new one: with replaces 7 the answer is 7, and
      // the next fresh notification still gets nextId.
      id = replaces != 0 ? replaces : state->nextId++;
    }
    call["id"] = id;
    // Logged before the reply is sent, so a client that has its answer can count on finding the
    // call in calls().
    state->record(call, arrived);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    return;
  }
  if (name == "CloseNotification") {
    guint32 id;
    g_variant_get(parameters, "(u)", &id);
    state->record({{"method", "CloseNotification"}, {"id", id}}, arrived);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The null destination broadcasts the signal. It follows the reply on the same connection.
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
    return;
  }
  if (name == "GetCapabilities") {
    state->record({{"method", "GetCapabilities"}}, arrived);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    {
      std::lock_guard lock(state->mutex);
      for (const auto& capability : state->capabilities) g_variant_builder_add(&builder, "s", capability.c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
    return;
  }
  // No name check is needed: of the four methods in the introspection data, this is the one left.
  state->record({{"method", "GetServerInformation"}}, arrived);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "mirel-test", "mirel", "1", "1.2"));
}

}  // namespace

NotificationServer::NotificationServer(std::vector<std::string> capabilities) : state_(std::make_shared<State>()) {
  state_->capabilities = std::move(capabilities);
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(state_->mutex);
  // The predicate covers a thread that finishes its start before this wait begins.
  state_->changed.wait(lock, [&] { return state_->ready; });
  started_ = state_->owned;
}

NotificationServer::~NotificationServer() {
  {
    std::lock_guard lock(state_->mutex);
    // run() sets loop to null under this same lock before releasing it, so a non-null pointer
    // still refers to a live loop.
    if (state_->loop) g_main_loop_quit(state_->loop);
  }
  // Joined with the lock released, because run() takes the mutex again on its way out.
  thread_.join();
}

void NotificationServer::run() {
  State* state = state_.get();
  GMainContext* context = g_main_context_new();
  // Must precede the object registration: GDBus delivers method calls to the context that is the
  // thread's default at that point, which puts onMethod on this thread.
  g_main_context_push_thread_default(context);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  auto finishStart = [&](bool owned) {
    std::lock_guard lock(state->mutex);
    state->ready = true;
    state->owned = owned;
    state->changed.notify_all();
  };

  // A private connection instead of the process-wide shared one, so closing it below does not
  // affect other users of the bus in the test process.
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* connection =
      address ? g_dbus_connection_new_for_address_sync(
                    address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, nullptr)
              : nullptr;
  g_free(address);
  if (!connection) {
    // A failed start has to be reported too, or the constructor would wait forever.
    finishStart(false);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {onMethod, nullptr, nullptr, {}};
  // Registered before the name is requested, so a client that sees the name appear finds the
  // object in place.
  guint registration =
      g_dbus_connection_register_object(connection, kPath, info->interfaces[0], &vtable, state, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kInterface, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  // Stays 0 when the request itself fails, which counts as not owning the name.
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  {
    std::lock_guard lock(state->mutex);
    // Published before finishStart, so emit has its connection as soon as the constructor returns.
    state->context = context;
    state->loop = loop;
    state->connection = connection;
  }
  finishStart(result == 1);
  // Without the name no loop runs, and control goes straight to the clean-up.
  if (result == 1) g_main_loop_run(loop);
  {
    std::lock_guard lock(state->mutex);
    // Cleared before the connection is closed: emit uses it under the same lock, so it sees either
    // an open connection or null.
    state->loop = nullptr;
    state->connection = nullptr;
  }
  g_dbus_connection_unregister_object(connection, registration);
  // Sends out replies and signals still queued before the connection closes.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  g_dbus_node_info_unref(info);
  g_main_loop_unref(loop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void NotificationServer::setCapabilities(std::vector<std::string> capabilities) {
  std::lock_guard lock(state_->mutex);
  // Takes effect with the next GetCapabilities call; answers already given are not updated.
  state_->capabilities = std::move(capabilities);
}

std::vector<std::string> NotificationServer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<std::chrono::steady_clock::time_point> NotificationServer::callTimes() const {
  std::lock_guard lock(state_->mutex);
  return state_->callTimes;
}

size_t NotificationServer::callCount(const std::string& method) const {
  size_t count = 0;
  // Works on the copy that calls() returns, so the parsing does not hold up the server thread.
  for (const auto& line : calls()) {
    if (nlohmann::json::parse(line).value("method", "") == method) ++count;
  }
  return count;
}

void NotificationServer::emit(const char* signal, void* parameters) {
  std::lock_guard lock(state_->mutex);
  auto* variant = static_cast<GVariant*>(parameters);
  if (!state_->connection) {
    // The variant arrives floating, with no owner. Sinking the reference and then dropping it
    // frees the variant, as the emit call below would otherwise have consumed it.
    g_variant_unref(g_variant_ref_sink(variant));
    return;
  }
  // GDBus connections may be used from any thread.
  g_dbus_connection_emit_signal(state_->connection, nullptr, kPath, kInterface, signal, variant, nullptr);
}

void NotificationServer::invokeAction(uint32_t id, const std::string& key) {
  emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
}

void NotificationServer::closeNotification(uint32_t id, uint32_t reason) {
  // The reason is passed on as given. Unlike a client's CloseNotification call, this leaves no
  // entry in the log.
  emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace mirel::testing
