/*
 * Asks for a project server's address, login and password, previews what that server reports, and
 * hands the entries to the registry to be saved. Two paths run side by side: edits to the address
 * pass through a quiet-time timer into a query on a preview client, while confirming starts a save
 * that does not use that client. Both change state fields and then call _redraw, which draws the
 * view from those fields and the address text. Closing sets _closed, and the member coroutines
 * check it, together with their life watch, after waiting and before they touch the dialog again.
 */
#include "screens/server_connect_dialog.h"

#include "core/log.h"
#include "core/preferences.h"
#include "core/text.h"
#include "core/unowned_task.h"
#include "services/platform/i18n.h"
#include "services/servers/project_server_registry.h"
#include "widgets/dialog_frame.h"
#include "widgets/gtk_signals.h"
#include "widgets/server_tile.h"

namespace qen {

namespace {

constexpr int contentWidth = 420;
constexpr unsigned pulseMs = 120;
// Used twice: as the text the login field starts with, and in _confirm when that field is blank.
constexpr const char* defaultLogin = "root";

// Wraps at any character if a word alone is too wide, so that a long unbroken text such as a
// checksum cannot push the card wider. A null cssClass leaves the label with the default style.
GtkWidget* leftLabel(const std::string& text, const char* cssClass) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  if (cssClass) gtk_style_context_add_class(gtk_widget_get_style_context(label), cssClass);
  return label;
}

// The callbacks go first, because the disposal carries on after the caller has moved on and a late
// notification must not reach a dialog that has dropped this client. A null client is accepted, so
// callers need not check.
void disposeUnowned(std::shared_ptr<ProjectServerTcpClient> client) {
  if (!client) return;
  client->onChanged = nullptr;
  client->onProjects = nullptr;
  spawn(client->dispose(), "[TCP client] preview dispose failed: ");
}

}  // namespace

ServerConnectDialog::ServerConnectDialog(Services services) : _services(std::move(services)) {
  // The callback handed to the frame closes without a result, as Cancel does. _build runs before
  // the wrap and creates the widgets that the _redraw below relies on.
  _root = DialogFrame::wrap(DialogFrame::card(_build(), contentWidth), 0.54, [this] {
    if (!_closed) _finish(std::nullopt);
  });
  // A new widget's reference is floating; sinking it makes the dialog an owner of _root, so the
  // widget outlives its removal from a parent until the destructor drops that reference.
  g_object_ref_sink(_root);
  _redraw();
}

ServerConnectDialog::~ServerConnectDialog() {
  // Tasks and timers hold a plain pointer to this dialog, so they are stopped before any widget or
  // the client goes away.
  _tasks.cancelAll();
  _queryScope.cancelAll();
  _ipTimer.reset();
  _pulseTimer.reset();
  _redrawSource.reset();
  // Zero once _finish has run, which keeps the handler from being disconnected twice. A dialog
  // destroyed without closing still has it connected.
  if (_ipChanged) g_signal_handler_disconnect(_ip, _ipChanged);
  disposeUnowned(std::move(_client));
  if (GtkWidget* parent = gtk_widget_get_parent(_root)) gtk_container_remove(GTK_CONTAINER(parent), _root);
  g_object_unref(_root);
}

Navigator::RouteId ServerConnectDialog::present() {
  // shared_from_this needs the dialog to be held by a shared_ptr already, so it cannot be
  // presented from its constructor or from the stack. The route keeps that reference as its owner.
  _route = _services.navigator->push(_root, {.name = "server-connect", .opaque = false, .owner = shared_from_this()});
  _tasks.spawn(_open(), "[qen-r] server connect dialog: ");
  return _route;
}

Task<bool> ServerConnectDialog::show(Services services) {
  // Taken before services is moved into the dialog; the wait below needs it after the local
  // reference to the dialog is gone.
  Navigator* navigator = services.navigator;
  auto dialog = std::make_shared<ServerConnectDialog>(std::move(services));
  Navigator::RouteId route = dialog->present();
  dialog.reset();  // the route owns it now
  Navigator::Result result = co_await navigator->result(route).wait();
  // Cancelling ends the route without a result and gives false; only a result equal to savedResult
  // gives true.
  co_return result && *result == savedResult;
}

// ---------------------------------------------------------------- building

GtkWidget* ServerConnectDialog::_build() {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_box_pack_start(GTK_BOX(column), leftLabel(I18n::tr("player.server_connect.title"), "qen-title"), FALSE, FALSE, 0);

  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  _ip = gtk_entry_new();
  // The purpose is a hint for on-screen keyboards and does not filter input, so the field may
  // still hold any text.
  gtk_entry_set_input_purpose(GTK_ENTRY(_ip), GTK_INPUT_PURPOSE_NUMBER);
  _field(body, I18n::tr("player.server_connect.ip"), _ip);

  _login = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(_login), defaultLogin);
  _field(body, I18n::tr("player.server_connect.login"), _login);

  _password = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(_password), ProjectServerRegistry::defaultPassword().c_str());
  gtk_entry_set_visibility(GTK_ENTRY(_password), FALSE);
  gtk_entry_set_invisible_char(GTK_ENTRY(_password), 0x2022);  // •
  gtk_entry_set_input_purpose(GTK_ENTRY(_password), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_input_hints(GTK_ENTRY(_password), GtkInputHints(GTK_INPUT_HINT_NO_SPELLCHECK | GTK_INPUT_HINT_NO_EMOJI));
  _field(body, I18n::tr("player.server_connect.password"), _password);

  // The keyboard's action moves on, and on the last field confirms.
  onSignal(_ip, "activate", [this] { gtk_widget_grab_focus(_login); });
  onSignal(_login, "activate", [this] { gtk_widget_grab_focus(_password); });
  onSignal(_password, "activate", [this] { _confirm(); });
  // The handler id is kept so that closing can disconnect it; later changes to the entry then
  // start no new timer.
  _ipChanged = onSignal(_ip, "changed", [this] { _onIpEdited(); });

  _progress = gtk_progress_bar_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(_progress), "qen-thin");
  // _redraw decides when the bar, the status and the save error are visible. Without this flag a
  // show_all on a parent would reveal them all at once.
  gtk_widget_set_no_show_all(_progress, TRUE);
  gtk_box_pack_start(GTK_BOX(body), _progress, FALSE, FALSE, 0);

  _status = leftLabel("", "qen-small");
  gtk_widget_set_no_show_all(_status, TRUE);
  gtk_box_pack_start(GTK_BOX(body), _status, FALSE, FALSE, 0);

  _saveError = leftLabel(I18n::tr("player.server_connect.save_failed"), "qen-small");
  gtk_style_context_add_class(gtk_widget_get_style_context(_saveError), "qen-warn");
  gtk_widget_set_no_show_all(_saveError, TRUE);
  gtk_box_pack_start(GTK_BOX(body), _saveError, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(body), leftLabel(I18n::tr("player.server_connect.projects_title"), "qen-heading"), FALSE,
                     FALSE, 4);
  _projects = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_box_pack_start(GTK_BOX(body), _projects, FALSE, FALSE, 0);

  // The fields and the list scroll; title and buttons stay.
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  // The area grows with its content up to this height and scrolls beyond it: a body of 300 pixels
  // gets 300, one of 900 gets 460.
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 460);
  gtk_container_add(GTK_CONTAINER(scroller), body);
  gtk_box_pack_start(GTK_BOX(column), scroller, TRUE, TRUE, 0);

  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 8);
  _cancel = gtk_button_new_with_label(I18n::tr("btn.cancel").c_str());
  onSignal(_cancel, "clicked", [this] { _finish(std::nullopt); });
  _ok = gtk_button_new_with_label(I18n::tr("btn.ok").c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(_ok), "qen-filled");
  onSignal(_ok, "clicked", [this] { _confirm(); });
  gtk_container_add(GTK_CONTAINER(buttons), _cancel);
  gtk_container_add(GTK_CONTAINER(buttons), _ok);
  gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);
  return column;
}

GtkWidget* ServerConnectDialog::_field(GtkWidget* column, const std::string& label, GtkWidget* entry) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* caption = leftLabel(label, "qen-small");
  // The captions carry no underlined key; the link tells assistive tools which entry the caption
  // names.
  gtk_label_set_mnemonic_widget(GTK_LABEL(caption), entry);
  gtk_box_pack_start(GTK_BOX(box), caption, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), box, FALSE, FALSE, 0);
  return box;
}

// ---------------------------------------------------------------- opening and queries

Task<void> ServerConnectDialog::_open() {
  Alive alive = _life.watch();
  std::optional<std::string> last;
  if (_services.preferences) {
    auto reading = ProjectServerRegistry::lastIp(*_services.preferences);
    last = co_await std::move(reading);
  } else {
    auto reading = ProjectServerRegistry::lastIp();
    last = co_await std::move(reading);
  }
  // Reading the stored address may outlast the dialog, so the entry is touched only after this
  // check.
  if (!alive || _closed) co_return;
  // The filled-in address counts as an edit: it is tried now and once more
  // after the quiet time.
  if (last && !last->empty()) gtk_entry_set_text(GTK_ENTRY(_ip), last->c_str());
  // Runs with nothing stored too: an empty field takes the branch of _sendUpdateToHost that leaves
  // no client and no progress bar.
  _query();
}

std::string ServerConnectDialog::_ipText() const { return text::trim(gtk_entry_get_text(GTK_ENTRY(_ip))); }

void ServerConnectDialog::_onIpEdited() {
  if (_closed) return;
  // Each edit replaces the pending timer and so restarts the quiet time: five quick keystrokes
  // lead to one query, ipDebounceMs after the last.
  _ipTimer = SourceId(g_timeout_add_full(
      G_PRIORITY_DEFAULT, ipDebounceMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<ServerConnectDialog*>(data);
        // Returning G_SOURCE_REMOVE makes GLib destroy the source, so the holder must forget the
        // id first; otherwise a later reset would try to remove a source that no longer exists.
        self->_ipTimer.release();
        self->_query();
        return G_SOURCE_REMOVE;
      },
      this, nullptr));
  // The OK button and the status line follow the text at once, without waiting for the query.
  _redraw();
}

void ServerConnectDialog::_query() {
  if (_closed) return;
  // A newer query supersedes the one still waiting; the client's own work
  // carries on unowned and ends by itself.
  _queryScope.cancelAll();
  _queryScope.spawn(_sendUpdateToHost(), "[qen-r] server preview: ");
}

void ServerConnectDialog::_forgetClient() {
  disposeUnowned(std::move(_client));
  _client.reset();
}

Task<void> ServerConnectDialog::_sendUpdateToHost() {
  Alive alive = _life.watch();
  // Read once, so the whole query works on one address even if the user types on while it waits.
  const std::string ip = _ipText();
  if (ip.empty()) {
    _forgetClient();
    _querying = false;
    _redraw();
    co_return;
  }
  // An unchanged address keeps its client and simply asks again. Another address first detaches
  // and disposes of the old client, and the new one is created only after that wait.
  if (!_client || _client->host() != ip) {
    if (auto old = std::exchange(_client, nullptr)) {
      old->onChanged = nullptr;
      old->onProjects = nullptr;
      _redraw();
      auto disposing = awaitUnowned(old->dispose(), "[TCP client] preview dispose failed: ");
      co_await std::move(disposing);
      if (!alive || _closed) co_return;
    }
    _client = _services.registry->createPreviewClient(ip);
    // The client may outlive the dialog, so the callback checks the life watch before using this.
    _client->onChanged = [this, alive] {
      if (alive) _scheduleRedraw();
    };
  }
  // Own reference: _forgetClient may empty _client while this coroutine is suspended.
  auto client = _client;
  ++_queryCount;
  _querying = true;
  _redraw();
  try {
    // A failed connect throws past the update request, so nothing is asked of a server that was
    // not reached.
    auto connecting = awaitUnowned(client->connect(false), "[TCP client] preview connect failed: ");
    co_await std::move(connecting);
    if (!alive || _closed) co_return;
    auto asking = awaitUnowned(client->requestUpdate(), "[TCP client] preview update failed: ");
    co_await std::move(asking);
  } catch (const std::exception&) {
    // The client shows its failure in its status.
  }
  if (!alive || _closed) co_return;
  _querying = false;
  _redraw();
}

// ---------------------------------------------------------------- confirming and closing

void ServerConnectDialog::_confirm() {
  if (_closed || _saving) return;
  const std::string host = _ipText();
  if (host.empty()) return;
  std::string login = text::trim(gtk_entry_get_text(GTK_ENTRY(_login)));
  if (login.empty()) login = defaultLogin;
  // The password exactly as typed: blanks may belong to it.
  std::string password = gtk_entry_get_text(GTK_ENTRY(_password));
  if (password.empty()) password = ProjectServerRegistry::defaultPassword();
  // The registry saves the server and connects its own client; a server that
  // does not answer must not hold the dialog open for its connect time-outs.
  _saving = true;
  _saveFailed = false;
  _redraw();
  _tasks.spawn(_save(host, login, password), "[qen-r] server connect dialog: ");
}

Task<void> ServerConnectDialog::_save(std::string host, std::string login, std::string password) {
  // The parameters are taken by value because they must last across the wait, long after _confirm
  // has returned.
  Alive alive = _life.watch();
  bool saved = false;
  try {
    // The save runs to its end even when the dialog goes meanwhile.
    auto saving = awaitUnowned(_services.registry->saveServer(host, login, password),
                               "[TCP client] saving a server failed: ");
    co_await std::move(saving);
    saved = true;
  } catch (const std::exception& e) {
    log::error("[TCP client] saving a server failed: ", e);
  }
  // If the user cancelled during the save, the route has already ended without a result, and the
  // outcome is not shown here.
  if (!alive || _closed) co_return;
  _saving = false;
  if (saved) {
    _finish(std::string(savedResult));
    co_return;
  }
  // Nothing was saved: the dialog stays, with what was typed, and says so.
  _saveFailed = true;
  _redraw();
}

void ServerConnectDialog::_finish(Navigator::Result result) {
  if (_closed) return;
  // Set before anything else, so that a second close, a timer or a resuming coroutine finds the
  // dialog closed and returns.
  _closed = true;
  _ipTimer.reset();
  _pulseTimer.reset();
  if (_ipChanged) g_signal_handler_disconnect(_ip, _ipChanged);
  _ipChanged = 0;
  _forgetClient();
  _querying = false;
  // Last: the navigator may release this dialog.
  if (_route) _services.navigator->remove(_route, std::move(result));
}

// ---------------------------------------------------------------- drawing

void ServerConnectDialog::_scheduleRedraw() {
  // One pending redraw serves any number of notifications: ten changes before the main loop gets
  // to it cause a single _redraw.
  if (_redrawSource || _closed) return;
  _redrawSource = SourceId(g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<ServerConnectDialog*>(data);
        self->_redrawSource.release();
        self->_redraw();
        return G_SOURCE_REMOVE;
      },
      this, nullptr));
}

void ServerConnectDialog::_redraw() {
  const bool ipBlank = _ipText().empty();
  gtk_widget_set_sensitive(_ok, !ipBlank && !_closed && !_saving);
  gtk_widget_set_visible(_saveError, _saveFailed);

  gtk_widget_set_visible(_progress, _querying);
  // Redraws can come often while a query runs; restarting the timer on each could keep the bar
  // from ever moving.
  if (_querying && !_pulseTimer) {
    _pulseTimer = SourceId(g_timeout_add_full(
        G_PRIORITY_DEFAULT, pulseMs,
        [](gpointer data) -> gboolean {
          gtk_progress_bar_pulse(GTK_PROGRESS_BAR(static_cast<ServerConnectDialog*>(data)->_progress));
          return G_SOURCE_CONTINUE;
        },
        this, nullptr));
  } else if (!_querying) {
    _pulseTimer.reset();
  }

  const bool showStatus = _client && !ipBlank;
  gtk_widget_set_visible(_status, showStatus);
  GtkStyleContext* style = gtk_widget_get_style_context(_status);
  // Adding a class does not replace another, so the colour from the previous status is taken off
  // first.
  gtk_style_context_remove_class(style, "qen-ok");
  gtk_style_context_remove_class(style, "qen-warn");
  if (showStatus) {
    gtk_label_set_text(GTK_LABEL(_status), ServerTile::statusText(_client->status(), _client->detail()).c_str());
    gtk_style_context_add_class(style, ServerTile::statusClass(_client->status()));
  } else {
    gtk_label_set_text(GTK_LABEL(_status), "");
  }

  // The rows are rebuilt from scratch each time. The returned list is a copy that the caller
  // frees, so destroying the children while walking it is fine.
  GList* old = gtk_container_get_children(GTK_CONTAINER(_projects));
  for (GList* c = old; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(old);
  const std::vector<ServerProjectInfo> none;
  const auto& listed = _client ? _client->projects() : none;
  if (listed.empty()) {
    gtk_box_pack_start(GTK_BOX(_projects), leftLabel(I18n::tr("player.server_connect.projects_empty"), "qen-dim"),
                       FALSE, FALSE, 0);
  }
  // These rows only inform: projects are chosen in the projects dialog.
  for (const auto& info : listed) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(row), leftLabel(info.project, nullptr), FALSE, FALSE, 0);
    if (!info.md5.empty()) {
      GtkWidget* md5 = leftLabel(info.md5, "qen-small");
      gtk_style_context_add_class(gtk_widget_get_style_context(md5), "qen-dim");
      gtk_box_pack_start(GTK_BOX(row), md5, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(_projects), row, FALSE, FALSE, 0);
  }
  // New GTK 3 widgets start hidden, so the fresh rows need showing on every redraw.
  gtk_widget_show_all(_projects);
}

// Reads the rows back from the widgets rather than from the client. A row's labels are joined by a
// blank, so a project "demo" with checksum "abc" gives "demo abc", and one without a checksum
// gives "demo". With nothing listed the result is empty.
std::vector<std::string> ServerConnectDialog::projectLines() const {
  std::vector<std::string> lines;
  GList* rows = gtk_container_get_children(GTK_CONTAINER(_projects));
  for (GList* r = rows; r; r = r->next) {
    if (GTK_IS_LABEL(r->data)) continue;  // the empty-list line
    GList* labels = gtk_container_get_children(GTK_CONTAINER(r->data));
    std::string line;
    for (GList* l = labels; l; l = l->next) line += (line.empty() ? "" : " ") + std::string(gtk_label_get_text(GTK_LABEL(l->data)));
    g_list_free(labels);
    lines.push_back(line);
  }
  g_list_free(rows);
  return lines;
}

}  // namespace qen
