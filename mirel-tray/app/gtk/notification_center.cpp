/*
 * Keeps a map from agent id to the live libnotify object and its expiry timer. present() creates
 * or updates an entry; while the center lives, an entry leaves through the closed signal and
 * forget(), through its timer, or through a pause. The map holds one reference to each object, and
 * whoever removes the entry drops it. Callbacks about a notification carry a Link with a weak
 * pointer, so one that runs after the center is gone does nothing.
 */
#include "notification_center.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <string_view>

#include "notification_plan.hpp"
#include "transport.hpp"

namespace mirel::tray {
namespace {

// What a callback of one notification needs: the center (weakly) and the agent's id.
struct Link {
  // Weak, because libnotify and GLib hold the Link and may outlive the center; a strong pointer
  // would form a cycle through the notifications in shown_.
  std::weak_ptr<TrayNotificationCenter> center;
  std::string id;
};

void freeLink(gpointer data) { delete static_cast<Link*>(data); }

}  // namespace

std::shared_ptr<TrayNotificationCenter> TrayNotificationCenter::create() {
  if (!notify_is_initted()) notify_init("mirel-tray");
  // The constructor is private, so make_shared cannot reach it. Shared ownership is needed because
  // present() calls weak_from_this().
  return std::shared_ptr<TrayNotificationCenter>(new TrayNotificationCenter());
}

TrayNotificationCenter::~TrayNotificationCenter() {
  // Removing a timer also frees its Link through freeLink. The notifications are released but not
  // closed, so those on screen are left to the server.
  for (auto& [id, shown] : shown_) {
    if (shown.timer) g_source_remove(shown.timer);
    g_object_unref(shown.notification);
  }
}

namespace {

void refused(const char* why) {
  stderrLog()->log(std::string("UN auth error: ") + why);
  stderrLog()->log("UN authorization denied \u2014 notifications will not appear");
}

}  // namespace

void TrayNotificationCenter::requestAuthorization() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    refused(error ? error->message : "no session bus");
    g_clear_error(&error);
    return;
  }
  // Any answer from a notification server is the permission; an error is a refusal.
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* callError = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &callError);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        refused(callError ? callError->message : "no answer");
        g_clear_error(&callError);
      },
      nullptr);
  // The pending call holds its own reference to the connection, and its callback uses no member of
  // the center, so the center may be gone when the answer comes.
  g_object_unref(bus);
}

void TrayNotificationCenter::setPaused(bool paused) {
  paused_ = paused;
  if (!paused) return;
  // The map is emptied before anything is closed, so a closed signal raised meanwhile finds no
  // entry in forget() and each reference is dropped once, here.
  auto shown = std::move(shown_);
  shown_.clear();
  for (auto& [id, entry] : shown) {
    if (entry.timer) g_source_remove(entry.timer);
    notify_notification_close(entry.notification, nullptr);
    g_object_unref(entry.notification);
  }
}

bool TrayNotificationCenter::bodyMarkup() {
  if (bodyMarkup_) return *bodyMarkup_;
  GList* caps = notify_get_server_caps();
  if (!caps) return false;  // no answer yet: ask again next time
  bool markup = false;
  for (GList* it = caps; it; it = it->next) {
    if (std::string_view(static_cast<const char*>(it->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  bodyMarkup_ = markup;
  return markup;
}

void TrayNotificationCenter::present(const TrayNotification& n) {
  if (paused_) return;
  NotificationPlan plan = planNotification(n, bodyMarkup());
  const char* body = plan.body ? plan.body->c_str() : nullptr;

  auto found = shown_.find(n.id);
  NotifyNotification* notification = nullptr;
  if (found != shown_.end()) {
    // The same id updates its own notification, which the server then replaces.
    notification = found->second.notification;
    // The old lifetime ends first: an update without a lifetime sets no new timer and must not be
    // closed by the old one.
    if (found->second.timer) g_source_remove(found->second.timer);
    found->second.timer = 0;
    notify_notification_update(notification, plan.summary.c_str(), body, nullptr);
    // Frees the old buttons' Links too; without this the old buttons would stay beside those added
    // below.
    notify_notification_clear_actions(notification);
  } else {
    notification = notify_notification_new(plan.summary.c_str(), body, nullptr);
    g_signal_connect_data(notification, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer data) {
                            auto* link = static_cast<Link*>(data);
                            if (auto center = link->center.lock()) center->forget(link->id, closed);
                          }),
                          new Link{weak_from_this(), n.id}, [](gpointer data, GClosure*) { freeLink(data); },
                          GConnectFlags(0));
    found = shown_.emplace(n.id, Shown{notification, 0}).first;
  }

  auto actionCallback = +[](NotifyNotification*, char* key, gpointer data) {
    auto* link = static_cast<Link*>(data);
    if (auto center = link->center.lock()) center->onAction(link->id, key);
  };
  for (const auto& action : plan.actions) {
    notify_notification_add_action(notification, action.key.c_str(), action.label.c_str(), actionCallback,
                                   new Link{weak_from_this(), n.id}, freeLink);
  }
  notify_notification_add_action(notification, std::string(kDefaultActionKey).c_str(), "Open", actionCallback,
                                 new Link{weak_from_this(), n.id}, freeLink);

  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    stderrLog()->log(std::string("notification add error: ") + (error ? error->message : "unknown error"));
    g_clear_error(&error);
  }

  if (plan.ttlMs) {
    // The timer closes only the notification it was set for: presenting the id again cancels it.
    auto* link = new Link{weak_from_this(), n.id};
    found->second.timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, *plan.ttlMs,
        +[](gpointer data) -> gboolean {
          auto* link = static_cast<Link*>(data);
          auto center = link->center.lock();
          if (!center) return G_SOURCE_REMOVE;
          auto it = center->shown_.find(link->id);
          if (it == center->shown_.end()) return G_SOURCE_REMOVE;
          NotifyNotification* expired = it->second.notification;
          it->second.timer = 0;
          // The entry goes before the close, so forget() finds nothing and the reference now held
          // by expired is dropped once. The Link is freed by GLib when the source is removed.
          center->shown_.erase(it);
          notify_notification_close(expired, nullptr);
          g_object_unref(expired);
          return G_SOURCE_REMOVE;
        },
        link, freeLink);
  }
}

// The object is compared as well as the id, so that a late closed signal from an older
// notification cannot remove a newer entry under the same id.
void TrayNotificationCenter::forget(const std::string& id, NotifyNotification* notification) {
  auto it = shown_.find(id);
  if (it == shown_.end() || it->second.notification != notification) return;
  if (it->second.timer) g_source_remove(it->second.timer);
  shown_.erase(it);
  g_object_unref(notification);
}

void TrayNotificationCenter::onAction(const std::string& id, const std::string& key) {
  auto ack = ackForActionKey(key);
  // A key that maps to no acknowledgement is dropped, and the agent hears nothing.
  if (!ack) return;
  if (onAck) onAck(id, ack->action);
}

}  // namespace mirel::tray
