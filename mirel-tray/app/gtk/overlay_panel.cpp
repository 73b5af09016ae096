/*
 * Builds one GTK window on first need and keeps it for the life of the object. currentApprovals_
 * is the record of what is pending, and the rows in contentStack_ are its picture, matched by
 * widget names made of a prefix and the approval's id. A new approval adds a row; an answer or
 * dismissal removes the record first and then lets rebuildApprovalRows() bring the rows in line.
 * Showing goes through placeAndShow(), which sizes, places and then maps the window, and
 * size-allocate calls place() again when the size changes.
 */
#include "overlay_panel.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <map>

#include "peer_text.hpp"

namespace mirel::tray {
namespace {

// The provider is added for the whole screen, so each rule starts at the window's name to leave
// the program's other widgets unstyled.
constexpr const char* kCss =
    "#mirel-overlay { background-color: rgba(30, 30, 32, 0.92); color: #f2f2f7; }"
    "#mirel-overlay .voice-label { font-size: 13px; font-weight: 500; }"
    "#mirel-overlay .approval-tool { font-size: 12px; font-weight: 600; }"
    "#mirel-overlay .approval-summary { font-size: 12px; }";

void addClass(GtkWidget* widget, const char* name) {
  gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

gboolean drawDot(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* self = static_cast<OverlayPanel*>(data);
  GdkRGBA colour;
  // A colour that does not parse leaves the dot undrawn.
  if (!gdk_rgba_parse(&colour, self->dotColour().c_str())) return FALSE;
  double size = std::min(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  gdk_cairo_set_source_rgba(cr, &colour);
  // The circle fills the smaller side: in the requested 10 by 10 area its centre is at 5, 5 and
  // its radius is 5.
  cairo_arc(cr, size / 2, size / 2, size / 2, 0, 2 * G_PI);
  cairo_fill(cr);
  return TRUE;
}

}  // namespace

OverlayPanel::OverlayPanel() = default;

OverlayPanel::~OverlayPanel() {
  // Destroying the toplevel takes its child widgets along, and with them the signal handlers that
  // hold a raw pointer to this object.
  if (panel_) gtk_widget_destroy(panel_);
}

// Builds once; later calls return at the set panel_. The five widget pointers are set together at
// the end, so a non-null contentStack_ means panel_ and scroller_ are there too.
void OverlayPanel::ensurePanel() {
  if (panel_) return;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "mirel-overlay");
  gtk_window_set_title(GTK_WINDOW(window), "Mirel");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_stick(GTK_WINDOW(window));
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 120);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(stack, GTK_ALIGN_FILL);
  gtk_widget_set_margin_top(stack, 12);
  gtk_widget_set_margin_start(stack, 14);
  gtk_widget_set_margin_bottom(stack, 12);
  gtk_widget_set_margin_end(stack, 14);

  GtkWidget* voiceRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_name(voiceRow, std::string(kVoiceRowName).c_str());
  GtkWidget* dot = gtk_drawing_area_new();
  gtk_widget_set_size_request(dot, 10, 10);
  gtk_widget_set_valign(dot, GTK_ALIGN_CENTER);
  g_signal_connect(dot, "draw", G_CALLBACK(drawDot), this);
  GtkWidget* label = gtk_label_new(voiceLook(VoiceState::idle).text);
  addClass(label, "voice-label");
  gtk_widget_set_valign(label, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(voiceRow), dot, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(voiceRow), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(stack), voiceRow, FALSE, FALSE, 0);

  // Vertical scrolling only: the panel keeps the stack's width and takes the rows' height up to
  // the cap, both set by fitToContent(). (The scroller's own natural height is the rows' height
  // at their narrowest, with summaries wrapped more than at the panel's width: too tall.)
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_NONE);
  gtk_container_add(GTK_CONTAINER(scroller), stack);
  // A box cannot scroll by itself, so the scrolled window wraps it in a viewport, which has a
  // frame of its own to turn off.
  if (GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(scroller)); GTK_IS_VIEWPORT(viewport)) {
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  }
  gtk_container_add(GTK_CONTAINER(window), scroller);
  // Only the content is shown here; the window itself stays hidden until placeAndShow().
  gtk_widget_show_all(scroller);
  // Placement follows the panel's size as rows come and go.
  g_signal_connect_swapped(window, "size-allocate", G_CALLBACK(+[](OverlayPanel* self) { self->place(); }), this);

  panel_ = window;
  scroller_ = scroller;
  contentStack_ = stack;
  voiceLabel_ = label;
  voiceDot_ = dot;
}

namespace {

// The primary monitor, else the first; none without monitors.
GdkMonitor* panelMonitor(GtkWidget* panel) {
  GdkDisplay* display = gtk_widget_get_display(panel);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

Rect rectOf(const GdkRectangle& r) { return {r.x, r.y, r.width, r.height}; }

}  // namespace

void OverlayPanel::place() {
  GdkMonitor* monitor = panelMonitor(panel_);
  if (!monitor) return;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(panel_), &width, &height);
  Point origin = panelOrigin(rectOf(geometry), width, height);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(panel_), &x, &y);
  // This runs on each size-allocate, so a window already at its origin is not moved again.
  if (x != origin.x || y != origin.y) gtk_window_move(GTK_WINDOW(panel_), origin.x, origin.y);
}

void OverlayPanel::fitToContent() {
  // The scroller asks for no height of its own, so it is given the rows' height (at the width
  // the panel will have) as its minimum, up to the cap; the rows beyond the cap scroll.
  int cap = -1;
  if (GdkMonitor* monitor = panelMonitor(panel_)) {
    GdkRectangle geometry, workArea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workArea);
    cap = panelMaxHeight(rectOf(geometry), rectOf(workArea));
  }
  int minimumWidth = 0, minimum = 0, natural = 0;
  gtk_widget_get_preferred_width(contentStack_, &minimumWidth, nullptr);
  // Wrapping makes the height depend on the width. A summary asks for 280 and the side margins add
  // 14 each, 308 in all, so 320 is the usual measure; a wider heading raises the minimum, which is
  // then used instead.
  gtk_widget_get_preferred_height_for_width(contentStack_, std::max(minimumWidth, 320), &minimum, &natural);
  GtkScrolledWindow* scroller = GTK_SCROLLED_WINDOW(scroller_);
  // With rows 500 high and a cap of 400 the minimum is 400 and the rest scrolls; with rows 200
  // high it is 200. A cap left at -1, when there is no monitor, sets no limit.
  gtk_scrolled_window_set_min_content_height(scroller, cap < 0 ? natural : std::min(natural, cap));
  // Let the window shrink back to its content after rows went away.
  gtk_window_resize(GTK_WINDOW(panel_), 320, 120);
}

// Sizing comes first because the origin is worked out from the size. Showing comes before raising
// because the GDK window may not exist until then.
void OverlayPanel::placeAndShow() {
  fitToContent();
  place();
  gtk_widget_show(panel_);
  if (GdkWindow* window = gtk_widget_get_window(panel_)) gdk_window_raise(window);
}

void OverlayPanel::updateVoiceState(const TrayVoiceState& voice) {
  // Pending approvals are part of the question because they share the panel with the voice row.
  // Hiding a panel that was never built builds nothing.
  if (voiceHidesPanel(voice.state, !currentApprovals_.empty())) {
    if (panel_) gtk_widget_hide(panel_);
    return;
  }
  VoiceLook look = voiceLook(voice.state);
  ensurePanel();
  gtk_label_set_text(GTK_LABEL(voiceLabel_), look.text);
  // drawDot() reads this at paint time, so a new colour shows only after a redraw.
  dotColour_ = look.colour;
  gtk_widget_queue_draw(voiceDot_);
  placeAndShow();
}

void OverlayPanel::presentApproval(const TrayApproval& approval) {
  // The approval is recorded so that a later rebuild finds it pending and keeps its row.
  // ensurePanel() must come before addApprovalRow(), which does nothing without a stack.
  currentApprovals_.put(approval);
  ensurePanel();
  addApprovalRow(approval);
  placeAndShow();
}

GtkWidget* OverlayPanel::addApprovalRow(const TrayApproval& approval) {
  if (!contentStack_) return nullptr;
  std::string rowName = std::string(kApprovalRowPrefix) + approval.id;
  GList* children = gtk_container_get_children(GTK_CONTAINER(contentStack_));
  for (GList* it = children; it; it = it->next) {
    GtkWidget* child = GTK_WIDGET(it->data);
    if (rowName == gtk_widget_get_name(child)) {
      gtk_widget_destroy(child);
      break;
    }
  }
  g_list_free(children);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_name(row, rowName.c_str());
  GtkWidget* heading = gtk_label_new(peerText(approval.tool, kShortTextLimit).c_str());
  addClass(heading, "approval-tool");
  gtk_widget_set_halign(heading, GTK_ALIGN_START);
  GtkWidget* summary = gtk_label_new(peerText(approval.summary, kLongTextLimit).c_str());
  addClass(summary, "approval-summary");
  gtk_widget_set_halign(summary, GTK_ALIGN_START);
  gtk_label_set_xalign(GTK_LABEL(summary), 0);
  gtk_label_set_line_wrap(GTK_LABEL(summary), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(summary), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_lines(GTK_LABEL(summary), 3);
  gtk_label_set_ellipsize(GTK_LABEL(summary), PANGO_ELLIPSIZE_END);
  // A natural width of about one character lets the 280 requested below set the width; otherwise a
  // long summary would widen the panel.
  gtk_label_set_max_width_chars(GTK_LABEL(summary), 1);
  gtk_widget_set_size_request(summary, 280, -1);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* deny = gtk_button_new_with_label("Deny");
  // The id travels in the button's name, where handleDecision() reads it back.
  gtk_widget_set_name(deny, (std::string(kDenyPrefix) + approval.id).c_str());
  gtk_widget_set_can_focus(deny, FALSE);
  g_signal_connect(deny, "clicked",
                   G_CALLBACK(+[](GtkWidget* sender, OverlayPanel* self) { self->handleDeny(sender); }), this);
  GtkWidget* allow = gtk_button_new_with_label("Allow");
  gtk_widget_set_name(allow, (std::string(kAllowPrefix) + approval.id).c_str());
  gtk_widget_set_can_focus(allow, FALSE);
  g_signal_connect(allow, "clicked",
                   G_CALLBACK(+[](GtkWidget* sender, OverlayPanel* self) { self->handleAllow(sender); }), this);
  gtk_box_pack_start(GTK_BOX(buttons), deny, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), allow, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(row), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), summary, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), buttons, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(contentStack_), row, FALSE, FALSE, 0);
  gtk_widget_show_all(row);
  return row;
}

void OverlayPanel::rebuildApprovalRows() {
  if (!contentStack_) return;
  // The rows of approvals still pending are kept as they are: building rows is the costly part,
  // and answering one of a hundred must stay within a frame. Rows of approvals no longer
  // pending go, a missing one is built, and the rows follow arrival order below the voice row.
  std::map<std::string, GtkWidget*, std::less<>> kept;
  // The list is a copy, so children can be destroyed while walking it. The id is likewise copied
  // out of the widget's name before the widget may go.
  GList* children = gtk_container_get_children(GTK_CONTAINER(contentStack_));
  for (GList* it = children; it; it = it->next) {
    GtkWidget* child = GTK_WIDGET(it->data);
    std::string_view name = gtk_widget_get_name(child);
    if (!name.starts_with(kApprovalRowPrefix)) continue;
    std::string id(name.substr(kApprovalRowPrefix.size()));
    // A second child with the same id is destroyed like a stale one, which leaves one row per
    // approval.
    if (currentApprovals_.find(id) && !kept.contains(id)) {
      kept.emplace(std::move(id), child);
    } else {
      gtk_widget_destroy(child);
    }
  }
  g_list_free(children);
  // Child 0 is the voice row. When A is answered out of A, B and C, its row is destroyed and B and
  // C take positions 1 and 2.
  int position = 1;
  for (const auto& approval : currentApprovals_.inOrder()) {
    auto found = kept.find(approval.id);
    GtkWidget* row = found != kept.end() ? found->second : addApprovalRow(approval);
    gtk_box_reorder_child(GTK_BOX(contentStack_), row, position++);
  }
  fitToContent();
}

void OverlayPanel::dismissApproval(const std::string& id) {
  currentApprovals_.remove(id);
  rebuildApprovalRows();
}

void OverlayPanel::handleAllow(GtkWidget* sender) { handleDecision(sender, kAllowPrefix, "allow"); }
void OverlayPanel::handleDeny(GtkWidget* sender) { handleDecision(sender, kDenyPrefix, "deny"); }

void OverlayPanel::handleDecision(GtkWidget* sender, std::string_view prefix, const char* decision) {
  const char* name = sender ? gtk_widget_get_name(sender) : nullptr;
  auto id = approvalIdFromName(name ? name : "", prefix);
  if (!id) return;
  // The button goes with its row below; keep what we need first.
  std::string approvalId = *id;
  // The answer goes out before the row goes. sender is not read after this call, since the
  // callback may lead back to dismissApproval() and destroy the button.
  if (onApprovalDecision) onApprovalDecision(approvalId, decision);
  currentApprovals_.remove(approvalId);
  rebuildApprovalRows();
}

}  // namespace mirel::tray
