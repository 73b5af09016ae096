/*
 * Connects the tray's parts: the agent client, the menu, the notifications and the overlay. Events
 * from the agent go out to the three display parts, and the user's answers return to the agent as
 * RPC calls. The parts do not call each other; the callbacks set here join them.
 */
#include "app_delegate.hpp"

namespace mirel::tray {

std::shared_ptr<AppDelegate> AppDelegate::create(AppOptions options) {
  // A shared_ptr must own the object before any wiring, because weak_from_this yields an empty
  // pointer otherwise and the callbacks would do nothing.
  return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(options)));
}

// Members are initialised in the order the class declares them, so options_, which moves from
// `options`, must stay declared after the members that read it.
AppDelegate::AppDelegate(AppOptions options)
    : agentClient(AgentClient::create(options.client)),
      trayMenu(std::make_unique<TrayMenu>(options.shippedIcon)),
      notifications(TrayNotificationCenter::create()),
      overlay(std::make_unique<OverlayPanel>()),
      options_(std::move(options)) {}

// The client starts last, so its callbacks are in place before the first event can arrive.
void AppDelegate::applicationDidFinishLaunching() {
  wireTrayMenu();
  overlay->attach(trayMenu->statusItem());
  wireAgentClient();
  wireNotifications();
  wireOverlay();
  notifications->requestAuthorization();
  agentClient->start();
}

void AppDelegate::wireTrayMenu() {
  // The delegate holds the menu, and the menu holds these callbacks; a strong pointer in them
  // would form a cycle and keep the delegate alive.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  trayMenu->onOpenDashboard = [weak] {
    if (auto self = weak.lock()) self->openDashboard();
  };
  trayMenu->onTogglePause = [weak] {
    if (auto self = weak.lock()) self->notifications->setPaused(self->trayMenu->paused());
  };
  // Quitting holds on to nothing of the delegate.
  trayMenu->onQuit = options_.terminate;
}

void AppDelegate::wireAgentClient() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  agentClient->onConnectionChange = [weak](ConnectionState state) {
    if (auto self = weak.lock()) self->trayMenu->updateConnectionState(state, self->agentClient->endpoint().label);
  };
  agentClient->onNotification = [weak](const TrayNotification& n) {
    if (auto self = weak.lock()) self->notifications->present(n);
  };
  agentClient->onApproval = [weak](const TrayApproval& a) {
    if (auto self = weak.lock()) self->overlay->presentApproval(a);
  };
  agentClient->onVoiceState = [weak](const TrayVoiceState& v) {
    // One lock covers both updates, so the delegate cannot go away between them.
    auto self = weak.lock();
    if (!self) return;
    self->trayMenu->setVoiceState(v.state);
    self->overlay->updateVoiceState(v);
  };
}

void AppDelegate::wireNotifications() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  notifications->onAck = [weak](const std::string& id, const std::optional<std::string>& action) {
    auto self = weak.lock();
    if (!self) return;
    Json params = {{"id", id}};
    // The key is left out altogether when the notification was acknowledged without an action.
    if (action) params["action"] = *action;
    self->agentClient->callRPC("ui.ackNotification", params);
  };
}

void AppDelegate::wireOverlay() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  overlay->onApprovalDecision = [weak](const std::string& id, const std::string& decision) {
    if (auto self = weak.lock()) self->agentClient->callRPC("ui.respondApproval", {{"id", id}, {"decision", decision}});
  };
}

void AppDelegate::applicationWillTerminate() { agentClient->stop(); }

// The qualified name is needed: plain openDashboard would find this member first and hide the free
// function.
DashboardRoute AppDelegate::openDashboard() { return mirel::tray::openDashboard(options_.dashboard); }

}  // namespace mirel::tray
