// The floating panel at the top right of the primary monitor: the voice state as a coloured
// dot and a word, and one row per pending approval with Deny and Allow. Made when first needed,
// then only hidden and shown. It never takes the keyboard focus. It grows with its rows down to
// near the bottom of the screen; beyond that its rows scroll.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "overlay_model.hpp"
#include "wire_models.hpp"

typedef struct _GtkWidget GtkWidget;

namespace mirel::tray {

class OverlayPanel {
 public:
  OverlayPanel();
  ~OverlayPanel();
  OverlayPanel(const OverlayPanel&) = delete;
  OverlayPanel& operator=(const OverlayPanel&) = delete;

  std::function<void(const std::string& id, const std::string& decision)> onApprovalDecision;

  // Keeps the status item for the panel's owner; placement does not use it.
  void attach(void* statusItem) { statusItemButton_ = statusItem; }
  void updateVoiceState(const TrayVoiceState& voice);
  void presentApproval(const TrayApproval& approval);
  void dismissApproval(const std::string& id);
  void handleAllow(GtkWidget* sender);
  void handleDeny(GtkWidget* sender);

  GtkWidget* panel() const { return panel_; }
  GtkWidget* contentStack() const { return contentStack_; }
  // Holds the content stack; scrolls it once the rows are taller than the room on screen.
  GtkWidget* scroller() const { return scroller_; }
  GtkWidget* voiceLabel() const { return voiceLabel_; }
  GtkWidget* voiceDot() const { return voiceDot_; }
  const PendingApprovals& currentApprovals() const { return currentApprovals_; }
  const std::string& dotColour() const { return dotColour_; }

 private:
  void ensurePanel();
  // Appends the approval's row (replacing an earlier row of the same id); the new row.
  GtkWidget* addApprovalRow(const TrayApproval& approval);
  void rebuildApprovalRows();
  void placeAndShow();
  void place();
  // Sizes the panel to its rows, up to the room below it on the monitor.
  void fitToContent();
  void handleDecision(GtkWidget* sender, std::string_view prefix, const char* decision);

  GtkWidget* panel_ = nullptr;
  GtkWidget* scroller_ = nullptr;
  GtkWidget* contentStack_ = nullptr;
  GtkWidget* voiceLabel_ = nullptr;
  GtkWidget* voiceDot_ = nullptr;
  PendingApprovals currentApprovals_;
  void* statusItemButton_ = nullptr;
  std::string dotColour_ = voiceLook(VoiceState::idle).colour;
};

}  // namespace mirel::tray
