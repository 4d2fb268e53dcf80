/*
 * Shows load progress in one of two ways: a bar pulsed by a timer while the value counts as
 * indeterminate, or a filled bar otherwise. `progress` stores the value and `_show` picks the way;
 * whether `_pulse` holds a source is itself the record of the current mode. `ProjectLoadingDialog`
 * puts the view on the navigator, which shares its ownership through the route, while progress
 * functions hold it only weakly.
 */
#include "widgets/project_loading_dialog.h"

#include "services/platform/i18n.h"
#include "widgets/loading_progress.h"

namespace qen {

namespace {

GtkWidget* label(const std::string& text, const char* cssClass, float xalign) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(l), xalign);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_CENTER);
  gtk_style_context_add_class(gtk_widget_get_style_context(l), cssClass);
  return l;
}

constexpr unsigned kPulseMs = 120;

}  // namespace

LoadingView::LoadingView() {
  _root = gtk_event_box_new();
  g_object_ref_sink(_root);
  gtk_style_context_add_class(gtk_widget_get_style_context(_root), "qen-loading");
  // Taps on the view do nothing; it cannot be dismissed.
  gtk_widget_add_events(_root, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(_root, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) { return TRUE; }),
                   nullptr);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_size_request(column, 420, -1);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  std::string title = I18n::tr("player.loading.title");
  gtk_box_pack_start(GTK_BOX(column), label(title, "qen-title-large", 0.5f), FALSE, FALSE, 0);
  _status = label(title, "qen-dim", 0.5f);
  gtk_box_pack_start(GTK_BOX(column), _status, FALSE, FALSE, 0);
  _bar = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(_bar), 0.08);
  gtk_box_pack_start(GTK_BOX(column), _bar, FALSE, FALSE, 4);
  _percent = label("0%", "qen-small", 1.0f);
  gtk_box_pack_start(GTK_BOX(column), _percent, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(_root), column);
  gtk_widget_show_all(_root);
  // Comes last because it writes to `_percent` and `_bar`, which must exist by now.
  _show();
}

LoadingView::~LoadingView() {
  // The timer works on a raw `this` and on the bar, so it is stopped before the widgets are
  // released.
  _pulse.reset();
  g_object_unref(_root);
}

void LoadingView::progress(double fraction, const std::optional<std::string>& key) {
  _value = LoadingProgress::clamp(fraction);
  // Without a key the previous status text stays.
  if (key) gtk_label_set_text(GTK_LABEL(_status), I18n::tr(*key).c_str());
  _show();
}

void LoadingView::_show() {
  gtk_label_set_text(GTK_LABEL(_percent), LoadingProgress::percentText(_value).c_str());
  if (LoadingProgress::indeterminate(_value)) {
    // A running timer is kept. Starting a new one at each report would begin the 120 ms wait
    // again, and reports arriving faster than that would keep the bar from ever moving.
    if (!_pulse) _pulse = SourceId(g_timeout_add_full(G_PRIORITY_DEFAULT, kPulseMs, &LoadingView::_onPulse, this, nullptr));
    return;
  }
  // A further pulse would switch the bar back to its moving block, so the timer ends before the
  // fraction is set.
  _pulse.reset();
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(_bar), _value);
}

gboolean LoadingView::_onPulse(gpointer data) {
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(static_cast<LoadingView*>(data)->_bar));
  return G_SOURCE_CONTINUE;
}

std::string LoadingView::status() const { return gtk_label_get_text(GTK_LABEL(_status)); }

std::string LoadingView::percentText() const { return gtk_label_get_text(GTK_LABEL(_percent)); }

double LoadingView::barFraction() const { return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(_bar)); }

ProjectLoadingDialog::Shown ProjectLoadingDialog::show(Navigator& navigator) {
  auto view = std::make_shared<LoadingView>();
  // The route's `owner` keeps the view alive even if the caller drops the returned handles.
  auto route = navigator.push(view->widget(), {.name = "loading", .opaque = true, .owner = view});
  return {view, route};
}

ProjectLoadingDialog::Progress ProjectLoadingDialog::progressOf(const std::shared_ptr<LoadingView>& view) {
  // A load that outlives the view can go on reporting without prolonging the view's life; `lock`
  // holds the view for the length of one call.
  return [weak = std::weak_ptr<LoadingView>(view)](double fraction, std::optional<std::string> key) {
    if (auto shown = weak.lock()) shown->progress(fraction, key);
  };
}

}  // namespace qen
