/*
 * Builds the start menu's widget tree once in the constructor; afterwards only visibility,
 * sensitivity and stack pages change, apart from the reachability lines, which are added when
 * their answer arrives. Button clicks either act at once or start a coroutine in `_tasks`, which
 * the destructor cancels before it lets go of the widgets. `_picking` and `_closed` are the state
 * these paths share: handlers test them before starting work, and coroutines test `_closed` again
 * after waiting. A chosen path and a plain dismissal both end in `_close()`, which passes at most
 * one result to the owner's callback.
 */
#include "screens/start_screen.h"

#include "screens/about_box.h"
#include "services/platform/i18n.h"
#include "services/platform/kiosk_mode.h"
#include "widgets/dialog_frame.h"
#include "widgets/kiosk_exit_confirm.h"

namespace qen {

namespace {

// `cssClass` may be null for a label without a style of its own.
GtkWidget* textLabel(const std::string& text, const char* cssClass) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  // Without a cap a wrapping label asks for the width of its whole text on one line; 40 characters
  // keep its natural width small.
  gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
  if (cssClass) gtk_style_context_add_class(gtk_widget_get_style_context(label), cssClass);
  return label;
}

// A button as wide as the column, filled or outlined.
GtkWidget* fullWidthButton(GtkWidget* child, bool filled) {
  GtkWidget* button = gtk_button_new();
  gtk_container_add(GTK_CONTAINER(button), child);
  gtk_widget_set_hexpand(button, TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(button), filled ? "qen-filled" : "qen-outlined");
  return button;
}

GtkWidget* labelledButton(const std::string& text, bool filled) {
  return fullWidthButton(gtk_label_new(text.c_str()), filled);
}

// `method` is called with the screen on each click. The screen is held as a bare pointer, so it
// must outlive any click on the button.
template <class F>
void onClicked(GtkWidget* button, PlayerStartScreen* screen, F method) {
  struct Target {
    PlayerStartScreen* screen;
    F method;
  };
  // GTK takes plain function pointers, so both lambdas capture nothing and the state travels in a
  // heap `Target`. The closure owns it and deletes it when the handler is disconnected or the
  // button is destroyed.
  g_signal_connect_data(
      button, "clicked",
      G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto* t = static_cast<Target*>(data);
        t->method(t->screen);
      }),
      new Target{screen, method}, [](gpointer p, GClosure*) { delete static_cast<Target*>(p); }, GConnectFlags(0));
}

}  // namespace

PlayerStartScreen::PlayerStartScreen(bool overlay, bool closable, Services services, Close close)
    : _overlay(overlay), _closable(closable), _services(std::move(services)), _closeScreen(std::move(close)) {
  GtkWidget* panel = _panel();
  if (_overlay) {
    // The card scrolls when the column is taller than 90 % of the window.
    int height = _services.navigator ? gtk_widget_get_allocated_height(_services.navigator->widget()) : 0;
    // A widget that has not been laid out yet reports a height of 1, so the window's own size is
    // used instead.
    if (height <= 1 && _services.window) gtk_window_get_size(_services.window, nullptr, &height);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    // Lets a short column give a card of its own height; the scroll bar appears only beyond the
    // maximum set next.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
    // A height of 1000 gives 900 - 48 = 852. A height of 250 would give 177 and is raised to 200,
    // which is also the result when no height is known.
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), std::max(200, height * 9 / 10 - 48));
    gtk_container_add(GTK_CONTAINER(scroller), panel);
    // Set for an overlay only; as a page, `card()` stays null.
    _card = DialogFrame::card(scroller, 0);
    _root = DialogFrame::wrap(_card, 0.54, [this] { _close(std::nullopt); });
  } else {
    _root = gtk_event_box_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(_root), "qen-page");
    gtk_widget_set_halign(panel, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(panel, GTK_ALIGN_CENTER);
    gtk_container_add(GTK_CONTAINER(_root), panel);
  }
  // Turns the floating reference into one the screen owns, so `_root` stays valid even after a
  // container drops it. The destructor gives it back.
  g_object_ref_sink(_root);
  // This makes every child visible, including buttons the current mode must hide, so `_rebuild()`
  // has to come after it.
  gtk_widget_show_all(_root);

  // Both answers arrive after the screen is shown, each with one rebuild.
  _kioskActive = KioskMode::isActive();
  _rebuild();
  if (_services.reachability) _tasks.spawn(_loadReachability(), "[qen-r] start screen: ");
}

// Tasks go first because the coroutines use this object and its widgets. Removing `_root` drops
// the parent's reference, and the unref then drops the screen's own.
PlayerStartScreen::~PlayerStartScreen() {
  _tasks.cancelAll();
  if (GtkWidget* parent = gtk_widget_get_parent(_root)) gtk_container_remove(GTK_CONTAINER(parent), _root);
  g_object_unref(_root);
}

// Fills in the button and stack pointers that `_rebuild()` uses, so it must run before it. The
// pointers are borrowed: the widget tree owns the widgets.
GtkWidget* PlayerStartScreen::_panel() {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_size_request(column, columnWidth, -1);
  gtk_style_context_add_class(gtk_widget_get_style_context(column), "qen-start-column");
  gtk_box_pack_start(GTK_BOX(column), textLabel(I18n::tr("player.headline"), "qen-headline"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), textLabel(I18n::tr("player.hint"), "qen-dim"), FALSE, FALSE, 4);

  _projectsButton = labelledButton(I18n::tr("player.btn_projects"), false);
  onClicked(_projectsButton, this, [](PlayerStartScreen* s) { s->_projects(); });

  // A stack is as large as its largest page by default, so the button keeps its size when the
  // label gives way to the spinner.
  _openStack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(_openStack), gtk_label_new(I18n::tr("player.btn_open").c_str()), "label");
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_stack_add_named(GTK_STACK(_openStack), spinner, "spinner");
  _openButton = fullWidthButton(_openStack, true);
  onClicked(_openButton, this, [](PlayerStartScreen* s) { s->_open(); });

  _aboutButton = labelledButton(I18n::tr("action.about"), false);
  onClicked(_aboutButton, this, [](PlayerStartScreen* s) { AboutBox::show(s->_services.window); });

  _closeButton = labelledButton(I18n::tr("player.btn_close"), false);
  onClicked(_closeButton, this, [](PlayerStartScreen* s) { s->_close(std::nullopt); });

  _exitKioskButton = labelledButton(I18n::tr("player.btn_exit_kiosk"), false);
  onClicked(_exitKioskButton, this, [](PlayerStartScreen* s) { s->_exitKiosk(); });

  // All five are packed whatever the mode; `_rebuild()` decides which of them show.
  for (GtkWidget* b : {_projectsButton, _openButton, _aboutButton, _closeButton, _exitKioskButton})
    gtk_box_pack_start(GTK_BOX(column), b, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), _reachabilityBlock(), FALSE, FALSE, 12);
  return column;
}

GtkWidget* PlayerStartScreen::_reachabilityBlock() {
  _reachStack = gtk_stack_new();
  // Takes the size of the visible page instead of the larger of the two.
  gtk_stack_set_homogeneous(GTK_STACK(_reachStack), FALSE);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_stack_add_named(GTK_STACK(_reachStack), spinner, "waiting");
  _reachLines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_stack_add_named(GTK_STACK(_reachStack), _reachLines, "info");
  return _reachStack;
}

// Brings the buttons in line with the flags and may be called any number of times. Code that
// changes `_picking` must call it afterwards, or the open button keeps its old look.
void PlayerStartScreen::_rebuild() {
  const bool closeOffered = _closable || _overlay;
  gtk_widget_set_visible(_closeButton, closeOffered);
  // Leaving kiosk mode is offered only together with closing: a page that is not closable hides
  // both buttons even while kiosk mode is active.
  gtk_widget_set_visible(_exitKioskButton, closeOffered && _kioskActive);
  gtk_widget_set_sensitive(_projectsButton, static_cast<bool>(_services.showProjects));
  gtk_widget_set_sensitive(_openButton, !_picking);
  gtk_stack_set_visible_child_name(GTK_STACK(_openStack), _picking ? "spinner" : "label");
}

// If the query throws, the last step is not reached and the spinner stays.
Task<void> PlayerStartScreen::_loadReachability() {
  auto asking = _services.reachability();
  StartScreenReachability info = co_await std::move(asking);
  _showReachability(info);
}

// Appends to `_reachLines` without clearing it, so it is meant to run once per screen; the
// constructor starts the one task that calls it.
void PlayerStartScreen::_showReachability(const StartScreenReachability& info) {
  auto add = [&](const std::string& text, const char* cssClass) {
    GtkWidget* line = textLabel(text, "qen-small");
    if (cssClass) gtk_style_context_add_class(gtk_widget_get_style_context(line), cssClass);
    gtk_box_pack_start(GTK_BOX(_reachLines), line, FALSE, FALSE, 0);
    // The constructor's show_all has already run, so a label added now must be shown by itself.
    gtk_widget_show(line);
  };
  add(I18n::tr("player.device_ip", {{"ip", info.primaryIp}}), nullptr);
  if (info.lanEmpty && info.isEmulator) add(I18n::tr("player.emulator_warning"), "qen-warn");
  if (info.ftpRunning)
    add(I18n::tr("player.ftp_running", {{"address", info.primaryIp + ":" + std::to_string(info.ftpPort > 0 ? info.ftpPort : ftpPort)}}), "qen-ok");
  else
    add(I18n::tr("player.ftp_not_running"), "qen-warn");
  if (info.hint) add(I18n::tr(*info.hint), "qen-hint");
  // A stack switches only to a page that is itself visible, hence this comes before the switch.
  gtk_widget_show(_reachLines);
  gtk_stack_set_visible_child_name(GTK_STACK(_reachStack), "info");
}

// Reads the texts back from the labels, so it reports what is on display, in order from top to
// bottom.
std::vector<std::string> PlayerStartScreen::reachabilityLines() const {
  std::vector<std::string> lines;
  if (g_strcmp0(gtk_stack_get_visible_child_name(GTK_STACK(_reachStack)), "info") != 0) return lines;
  GList* children = gtk_container_get_children(GTK_CONTAINER(_reachLines));
  for (GList* c = children; c; c = c->next) lines.emplace_back(gtk_label_get_text(GTK_LABEL(c->data)));
  // Frees the list cells only; the labels still belong to the box.
  g_list_free(children);
  return lines;
}

GtkWidget* PlayerStartScreen::part(Part part) const {
  switch (part) {
    case Part::projects:
      return _projectsButton;
    case Part::open:
      return _openButton;
    case Part::about:
      return _aboutButton;
    case Part::close:
      return _closeButton;
    case Part::exitKiosk:
      return _exitKioskButton;
  }
  // Reached only with a value outside the enum.
  return nullptr;
}

void PlayerStartScreen::_open() {
  // A second press while the dialog is open is ignored.
  if (_picking || _closed) return;
  // Set before the task starts, so a further press is refused from here on and the button turns
  // into a spinner.
  _picking = true;
  _rebuild();
  _tasks.spawn(_pick(), "[qen-r] open a project file: ");
}

Task<void> PlayerStartScreen::_pick() {
  // Starts as a cancel, so a screen without a chooser goes back to idle without a note.
  PickProjectResult result = PickProjectResult::cancel();
  if (_services.chooser) {
    auto picking = PickProjectFile::pick(_services.chooser);
    result = co_await std::move(picking);
  }
  // The screen may have been closed while the file dialog was open; its answer is then dropped.
  if (_closed) co_return;
  _picking = false;
  _rebuild();
  if (result.path) {
    _close(*result.path);
    co_return;
  }
  // A cancel stays silent; only a failure that carries a message is noted, and the menu stays open
  // for another try.
  if (!result.cancelled && result.message && _services.note) _services.note(*result.message);
}

void PlayerStartScreen::_projects() {
  if (!_services.showProjects || _closed) return;
  _tasks.spawn(_chooseProject(), "[qen-r] projects dialog: ");
}

Task<void> PlayerStartScreen::_chooseProject() {
  auto showing = _services.showProjects();
  Navigator::Result chosen = co_await std::move(showing);
  // An empty result leaves the menu open. `_closed` is tested again because the screen can close
  // during the wait.
  if (chosen && !_closed) _close(chosen);
}

void PlayerStartScreen::_exitKiosk() {
  if (!_services.navigator || _closed) return;
  // The task borrows the navigator by reference, so the navigator must outlive it.
  _tasks.spawn(KioskExitConfirm::confirmAndExitKiosk(*_services.navigator), "[qen-r] kiosk exit: ");
}

// The flag is set before the callback, so a call made from inside it returns at once. The callback
// comes last and no member is used after it returns.
void PlayerStartScreen::_close(Navigator::Result result) {
  if (_closed) return;
  _closed = true;
  if (_closeScreen) _closeScreen(std::move(result));
}

}  // namespace qen
