/*
 * Lets the user pick one project, a local file or one on a saved server, and ends its route with
 * the path of a file to open, or with nothing on cancel. The handlers and tasks change a few
 * fields (the choice, the status line, the busy flag, the local files), and _redraw() brings the
 * widgets into line with them. present() pushes the route and starts _open(), which loads the
 * servers, the stored choice and the local files. Applying a server project downloads it before
 * the choice is saved and _finish() closes the dialog. After a wait, the tasks look at their Alive
 * watch before touching the dialog again.
 */
#include "screens/projects_dialog.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/preferences.h"
#include "core/unowned_task.h"
#include "screens/server_connect_dialog.h"
#include "services/servers/device_project_store.h"
#include "services/platform/i18n.h"
#include "services/project/project_file_md5.h"
#include "services/servers/project_server_registry.h"
#include "services/servers/project_sftp_download.h"
#include "services/project/recent_project.h"
#include "widgets/dialog_frame.h"
#include "widgets/gtk_signals.h"
#include "widgets/lazy_row_list.h"
#include "widgets/server_tile.h"

namespace qen {

namespace {

constexpr int contentWidth = 480;
constexpr int listHeight = 340;  // with title, lines and buttons about 520 high

GtkWidget* leftLabel(const std::string& text, const char* cssClass) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // Breaks inside a word if need be, so that a long name without spaces cannot widen the card.
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  if (cssClass) gtk_style_context_add_class(gtk_widget_get_style_context(label), cssClass);
  return label;
}

GtkWidget* spinner() {
  GtkWidget* spinner = gtk_spinner_new();
  gtk_spinner_start(GTK_SPINNER(spinner));
  return spinner;
}

// Whether `key` is the selection key of the local file at `path`.
bool isLocalKey(const std::string& key, const std::string& path) {
  // The key is compared in place, without building a string for each row. The length test makes
  // the two partial comparisons cover the whole key: "local:/a/b" has 6 + 4 characters and matches
  // "/a/b", but not "/a/bc". An empty key, meaning no choice, is shorter than the prefix and
  // matches no path.
  static constexpr std::string_view prefix = "local:";
  return key.size() == prefix.size() + path.size() && key.compare(0, prefix.size(), prefix) == 0 &&
         key.compare(prefix.size(), std::string::npos, path) == 0;
}

// Rethrowing is how the type behind the pointer is reached; `error` must hold an exception, not be
// null.
std::string messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Preferences& preferencesOf(const ProjectsDialog::Services& services) {
  return services.preferences ? *services.preferences : Preferences::instance();
}

}  // namespace

ProjectsDialog::Services ProjectsDialog::playerServices(Navigator& navigator,
                                                        std::function<void(const std::string&)> note) {
  return Services{&navigator, &ProjectServerRegistry::instance(), &Preferences::instance(), std::move(note)};
}

ProjectsDialog::ProjectsDialog(Services services) : _services(std::move(services)) {
  // Preferences and registry fall back to the shared ones; the navigator has no fallback and must
  // be given, and `note` may stay empty.
  if (!_services.preferences) _services.preferences = &Preferences::instance();
  if (!_services.registry) _services.registry = &ProjectServerRegistry::instance();
  _root = DialogFrame::wrap(DialogFrame::card(_build(), contentWidth), 0.54, [this] {
    if (!_busy) _finish(std::nullopt);
  });
  // Takes over the floating reference, so the widget lives as long as the dialog does, even after
  // the navigator has taken it out of its container. The destructor gives this reference back.
  g_object_ref_sink(_root);
  // Every change of the servers or their links redraws the dialog.
  Alive alive = _life.watch();
  _listener = _services.registry->addListener([this, alive] {
    // The listener holds a bare `this`; the watch turns a call that comes after the dialog's end
    // into nothing.
    if (!alive) return;
    ++_registryChanges;
    _scheduleRedraw();
  });
  _redraw();
}

ProjectsDialog::~ProjectsDialog() {
  // Tasks end first, so that none resumes on members already torn down. The listener and the
  // pending redraw follow, as both call back into this object, and the tiles and the list go while
  // the root that contains their widgets is still referenced.
  _tasks.cancelAll();
  _stopListening();
  _redrawSource.reset();
  _tiles.clear();
  _localList.reset();
  if (GtkWidget* parent = gtk_widget_get_parent(_root)) gtk_container_remove(GTK_CONTAINER(parent), _root);
  g_object_unref(_root);
}

Navigator::RouteId ProjectsDialog::present() {
  // The route becomes an owner of the dialog, so the dialog must already be held by a shared_ptr
  // when this is called. The route id is kept for _finish(), which removes the route with the
  // result.
  _route = _services.navigator->push(_root, {.name = "projects", .opaque = false, .owner = shared_from_this()});
  _tasks.spawn(_open(), "[qen-r] projects dialog: ");
  return _route;
}

Task<Navigator::Result> ProjectsDialog::show(Services services) {
  // Read before `services` is moved into the dialog; the wait below needs it.
  Navigator* navigator = services.navigator;
  auto dialog = std::make_shared<ProjectsDialog>(std::move(services));
  Navigator::RouteId route = dialog->present();
  dialog.reset();  // the route owns it now
  Navigator::Result result = co_await navigator->result(route).wait();
  co_return result;
}

// ---------------------------------------------------------------- building

GtkWidget* ProjectsDialog::_build() {
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_box_pack_start(GTK_BOX(column), leftLabel(I18n::tr("player.projects.title"), "qen-title"), FALSE, FALSE, 0);
  _selectedLine = leftLabel("", "qen-highlight");
  // Without this, a gtk_widget_show_all() on a container around it would reveal the empty line;
  // _redraw() alone decides when it shows.
  gtk_widget_set_no_show_all(_selectedLine, TRUE);
  gtk_box_pack_start(GTK_BOX(column), _selectedLine, FALSE, FALSE, 0);
  _statusLabel = leftLabel("", "qen-accent-small");
  gtk_widget_set_no_show_all(_statusLabel, TRUE);
  gtk_box_pack_start(GTK_BOX(column), _statusLabel, FALSE, FALSE, 0);

  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_box_pack_start(GTK_BOX(body), leftLabel(I18n::tr("player.projects.local_title"), "qen-heading"), FALSE, FALSE, 0);
  // One of three shows here: a spinner while reading, a line when there is
  // nothing, or the list.
  _localBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  _localSpinner = spinner();
  gtk_box_pack_start(GTK_BOX(_localBox), _localSpinner, FALSE, FALSE, 8);
  _localEmpty = leftLabel(I18n::tr("player.projects.local_empty"), "qen-dim");
  gtk_box_pack_start(GTK_BOX(_localBox), _localEmpty, FALSE, FALSE, 0);
  _localList = std::make_unique<LazyRowList>([this](size_t index) { return _localRow(index); },
                                             [](size_t) { return 0u; });
  GtkListBox* list = _localList->listBox();
  gtk_list_box_set_selection_mode(list, GTK_SELECTION_NONE);
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(list)), "qen-list");
  runRowActions(list);
  gtk_box_pack_start(GTK_BOX(_localBox), _localList->widget(), FALSE, FALSE, 0);
  // Showing each part first makes its children visible. After that it is shielded from a show_all
  // further up and hidden, until _showLocalPart() picks the one that is wanted.
  for (GtkWidget* part : {_localSpinner, _localEmpty, _localList->widget()}) {
    gtk_widget_show_all(part);
    gtk_widget_set_no_show_all(part, TRUE);
    gtk_widget_hide(part);
  }
  gtk_box_pack_start(GTK_BOX(body), _localBox, FALSE, FALSE, 0);

  _connect = gtk_button_new_with_label(I18n::tr("player.projects.connect_server").c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(_connect), "qen-outlined");
  gtk_widget_set_hexpand(_connect, TRUE);
  onSignal(_connect, "clicked", [this] {
    if (!_busy && !_closed) _tasks.spawn(_connectServer(), "[qen-r] server connect dialog: ");
  });
  gtk_box_pack_start(GTK_BOX(body), _connect, FALSE, FALSE, 6);

  gtk_box_pack_start(GTK_BOX(body), leftLabel(I18n::tr("player.projects.servers_title"), "qen-heading"), FALSE, FALSE,
                     0);
  _serversBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  _serversEmpty = leftLabel(I18n::tr("player.projects.servers_empty"), "qen-dim");
  gtk_widget_set_no_show_all(_serversEmpty, TRUE);
  gtk_box_pack_start(GTK_BOX(_serversBox), _serversEmpty, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(body), _serversBox, FALSE, FALSE, 0);

  _scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(_scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // The height is asked for here and not left to the content: more files or servers make the body
  // scroll, not the card grow.
  gtk_widget_set_size_request(_scroller, -1, listHeight);
  gtk_container_add(GTK_CONTAINER(_scroller), body);
  gtk_box_pack_start(GTK_BOX(column), _scroller, TRUE, TRUE, 0);

  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  gtk_box_set_spacing(GTK_BOX(buttons), 8);
  _cancel = gtk_button_new_with_label(I18n::tr("btn.cancel").c_str());
  onSignal(_cancel, "clicked", [this] {
    if (!_busy) _finish(std::nullopt);
  });
  // A stack asks for room for its largest child, so the button keeps its size when the label gives
  // way to the spinner.
  _applyStack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(_applyStack), gtk_label_new(I18n::tr("player.projects.apply_device").c_str()), "label");
  gtk_stack_add_named(GTK_STACK(_applyStack), spinner(), "busy");
  _apply = gtk_button_new();
  gtk_container_add(GTK_CONTAINER(_apply), _applyStack);
  gtk_style_context_add_class(gtk_widget_get_style_context(_apply), "qen-filled");
  onSignal(_apply, "clicked", [this] { _applySelection(); });
  gtk_container_add(GTK_CONTAINER(buttons), _cancel);
  gtk_container_add(GTK_CONTAINER(buttons), _apply);
  gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);
  return column;
}

// ---------------------------------------------------------------- opening

Task<void> ProjectsDialog::_open() {
  Alive alive = _life.watch();
  // The load belongs to the registry: closing the dialog must not cut it short.
  auto loading = awaitUnowned(_services.registry->ensureLoaded(), "[TCP client] registry load failed: ");
  co_await std::move(loading);
  // `alive` has to be tested first: _closed is a member and can be read only while the dialog
  // exists.
  if (!alive || _closed) co_return;
  auto stored = DeviceProjectStore::load(preferencesOf(_services));

  auto reading = _readLocal();
  co_await std::move(reading);
  if (!alive || _closed) co_return;

  // The digest the server lists now is what a download of it must match.
  if (stored && !stored->isLocal) {
    auto listed = _services.registry->projectOnHost(stored->serverHost.value_or(""),
                                                    stored->serverProjectName.value_or(""));
    // A project that is not listed, or is listed without a digest, keeps the one stored with the
    // choice.
    if (listed && !listed->md5.empty()) stored->expectedMd5 = listed->md5;
  }
  // A choice the user made meanwhile stays.
  if (!_selection) _selection = std::move(stored);
  _redraw();
}

// Reads the project files anew, both at the opening and after a deletion; the spinner stands in
// for the list until the reading ends.
Task<void> ProjectsDialog::_readLocal() {
  Alive alive = _life.watch();
  _loadingLocal = true;
  _redraw();
  auto listing = LocalProjects::list();
  auto files = co_await std::move(listing);
  if (!alive) co_return;
  _local = std::move(files);
  // A higher version makes _redrawLocal() rebuild the rows even if the number of files is the
  // same. _localRow() looks files up by index, so new contents in _local without a new version
  // would leave rows showing the wrong file.
  ++_localVersion;
  _loadingLocal = false;
  _redraw();
}

// ---------------------------------------------------------------- choosing and applying

void ProjectsDialog::_select(DeviceProjectSelection selection) {
  // While a project is being applied the choice is fixed, so the line at the top keeps naming the
  // project under way.
  if (_busy || _closed) return;
  _selection = std::move(selection);
  // A message about the former choice, such as a failed download, does not apply to the new one.
  _status.reset();
  _scheduleRedraw();
}

void ProjectsDialog::_applySelection() {
  if (!_selection || _busy || _closed) return;
  _tasks.spawn(_applyChosen(), "[qen-r] apply a project: ");
}

// Applies the current choice and ends in one of two ways: the dialog closes with a path, or it
// stays open with the error in its status line and its buttons enabled again.
Task<void> ProjectsDialog::_applyChosen() {
  Alive alive = _life.watch();
  _busy = true;
  _status.reset();
  _redraw();
  DeviceProjectSelection chosen = *_selection;
  try {
    if (chosen.isLocal) {
      const std::string path = chosen.localPath.value_or("");
      // The file may have gone since it was listed or stored. The error is caught below and shown
      // like a failed download, and the stored choice is left alone.
      if (path.empty() || !paths::isRegularFile(path)) throw Error(I18n::tr("player.projects.local_missing"));
      DeviceProjectStore::save(chosen, preferencesOf(_services));
      _busy = false;
      _finish(path);
      co_return;
    }
    auto applying = _applyServer(std::move(chosen));
    co_await std::move(applying);
  } catch (...) {
    // With the dialog gone or closed there is no status line left to write to.
    if (!alive || _closed) co_return;
    _fail(messageOf(std::current_exception()));
  }
  // A successful server project has closed the dialog by now. What still gets past this is a
  // failure, or a server choice that lacks its host or project name; the controls then become
  // usable again.
  if (!alive || _closed) co_return;
  _busy = false;
  _redraw();
}

// Fetches the project, then saves the choice and closes the dialog. Errors from the lookup and the
// download go up to _applyChosen(), which shows them.
Task<void> ProjectsDialog::_applyServer(DeviceProjectSelection chosen) {
  Alive alive = _life.watch();
  const std::string host = chosen.serverHost.value_or("");
  const std::string project = chosen.serverProjectName.value_or("");
  if (host.empty() || project.empty()) co_return;
  auto server = _services.registry->configFor(host);
  // This can happen with a stored choice, because removing a server from the list does not erase
  // the choice made on it.
  if (!server) throw ProjectSftpException(I18n::tr("player.projects.server_not_found"));
  _status = I18n::tr("player.projects.downloading", {{"name", project}, {"host", host}});
  _redraw();

  auto listed = _services.registry->projectOnHost(host, project);
  std::optional<std::string> expected = chosen.expectedMd5;
  // The digest listed now goes before the one kept with the choice, as the project may have
  // changed on the server since. With "a1" kept and "b2" listed, the download is expected to match
  // "b2"; with nothing listed, "a1" still counts.
  if (listed && !listed->md5.empty()) expected = listed->md5;

  // Unowned like the registry load, so that the end of the dialog does not cut a transfer short.
  auto downloading = awaitUnowned(
      ProjectSftpDownload::downloadProject(host, server->login, server->password, project, expected),
      "[SFTP] download failed: ");
  std::string path = co_await std::move(downloading);
  // If the dialog ended during the download, the stored choice stays what it was.
  if (!alive || _closed) co_return;

  // The digest saved with the choice is that of the file as it arrived. Failing to compute it is
  // only logged and does not undo the download: the expected digest is saved in its place, or none
  // if that is unknown too.
  auto hashing = ProjectFileMd5::hexOfPath(path);
  std::optional<std::string> digest;
  try {
    digest = co_await std::move(hashing);
  } catch (const std::exception& e) {
    log::error("[qen-r] projects dialog: digest of the download: ", e);
  }
  if (!alive || _closed) co_return;
  if (!digest && listed && !listed->md5.empty()) digest = listed->md5;
  if (!digest) digest = expected;
  // Saved only once the download is there, so that a failed one leaves the earlier choice in the
  // preferences. _open() reads this choice back the next time.
  DeviceProjectStore::save(DeviceProjectSelection::server(host, project, digest), preferencesOf(_services));
  _busy = false;
  _finish(path);
}

void ProjectsDialog::_fail(const std::string& message) {
  // Only the field is set here; _applyChosen() redraws afterwards, together with the end of the
  // busy state.
  _status = message;
  if (_services.note) _services.note(message);
}

// ---------------------------------------------------------------- deleting and removing

Task<void> ProjectsDialog::_deleteLocal(LocalProjectFile file) {
  // A deletion does not set _busy itself: the dialog can be used or closed while it runs, hence
  // the checks after the wait.
  if (_busy || _closed) co_return;
  Alive alive = _life.watch();
  // The device forgets the file as its choice first, whether or not the
  // deletion then succeeds.
  if (_selection && _selection->isLocal &&
      paths::absoluteNormalized(_selection->localPath.value_or("")) == paths::absoluteNormalized(file.path)) {
    _selection.reset();
    DeviceProjectStore::clear(preferencesOf(_services));
    _scheduleRedraw();
  }
  bool deleted = false;
  // A thrown error is logged and then counts as a plain `false`: the user gets the short note, and
  // the list is not read again.
  try {
    auto removing = LocalProjects::remove(file.path);
    deleted = co_await std::move(removing);
  } catch (const std::exception& e) {
    log::error("[qen-r] projects dialog: delete " + log::outside(file.path) + ": ", e);
  }
  if (!alive || _closed) co_return;
  if (!deleted) {
    if (_services.note) _services.note(I18n::tr("player.projects.local_delete_failed"));
    co_return;
  }
  // Unlike the choice above, the recent project is forgotten only after the file has really been
  // deleted.
  RecentProject::clearIfSame(file.path, preferencesOf(_services));
  auto reading = _readLocal();
  co_await std::move(reading);
}

void ProjectsDialog::_removeServer(const std::string& host) {
  if (_busy || _closed) return;
  if (_selection && !_selection->isLocal && _selection->serverHost.value_or("") == host) {
    _selection.reset();  // the stored choice stays
    _scheduleRedraw();
  }
  // Spawned outside _tasks, so that closing the dialog does not cancel the removal. The tile goes
  // when the registry reports the change and the servers are redrawn.
  spawn(_services.registry->removeServer(host), "[TCP client] removing a server failed: ");
}

Task<void> ProjectsDialog::_connectServer() {
  Alive alive = _life.watch();
  auto dialog = std::make_shared<ServerConnectDialog>(ServerConnectDialog::Services{
      _services.navigator, _services.registry, _services.preferences});
  _connectDialog = dialog;
  Navigator::RouteId route = dialog->present();
  // The route owns the connect dialog from here on; this task must not keep it alive through the
  // wait.
  dialog.reset();
  // The result is not looked at: a server added there is found in the registry by the redraw.
  co_await _services.navigator->result(route).wait();
  if (!alive || _closed) co_return;
  _redraw();
}

// ---------------------------------------------------------------- closing

void ProjectsDialog::_finish(Navigator::Result result) {
  if (_closed) return;
  // Set before the rest, so that only the first call gives the route its result and tasks that
  // resume later see the dialog as closed.
  _closed = true;
  _stopListening();
  _redrawSource.reset();
  // Last: the navigator may release this dialog.
  if (_route) _services.navigator->remove(_route, std::move(result));
}

void ProjectsDialog::_stopListening() {
  // Zero stands for no listener, which lets both _finish() and the destructor call this.
  if (_listener) _services.registry->removeListener(_listener);
  _listener = 0;
}

// ---------------------------------------------------------------- drawing

void ProjectsDialog::_scheduleRedraw() {
  // Later, never inside the handler of a row or tile that the redraw replaces.
  if (_redrawSource || _closed) return;
  // Several requests before the callback runs share one redraw. At default priority it comes ahead
  // of GTK's own layout and painting, so the next frame already shows the new state.
  _redrawSource = SourceId(g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<ProjectsDialog*>(data);
        // The id is given up first: the source ends through its return value, and the reset() at
        // the start of _redraw() must not remove the source that is running.
        self->_redrawSource.release();
        self->_redraw();
        return G_SOURCE_REMOVE;
      },
      this, nullptr));
}

void ProjectsDialog::_redraw() {
  // A direct call also does the work of a pending one, which is therefore dropped.
  _redrawSource.reset();
  auto name = _selection ? _selection->displayName() : std::nullopt;
  gtk_widget_set_visible(_selectedLine, name.has_value());
  gtk_label_set_text(GTK_LABEL(_selectedLine),
                     name ? I18n::tr("player.projects.device_selected", {{"name", *name}}).c_str() : "");
  gtk_widget_set_visible(_statusLabel, _status.has_value());
  gtk_label_set_text(GTK_LABEL(_statusLabel), _status.value_or("").c_str());

  _redrawLocal();
  _redrawServers();

  gtk_widget_set_sensitive(_connect, !_busy);
  gtk_widget_set_sensitive(_cancel, !_busy);
  // Apply is the one button that needs a choice as well. The click handlers test _busy again
  // themselves and do not rely on the greyed-out look.
  gtk_widget_set_sensitive(_apply, _selection.has_value() && !_busy);
  gtk_stack_set_visible_child_name(GTK_STACK(_applyStack), _busy ? "busy" : "label");
}

void ProjectsDialog::_redrawLocal() {
  // The two early returns leave the "shown" fields alone, because those describe the rows the list
  // holds, and the list is not touched here.
  if (_loadingLocal) {
    _showLocalPart(_localSpinner);
    return;
  }
  if (_local.empty()) {
    _showLocalPart(_localEmpty);
    return;
  }
  _showLocalPart(_localList->widget());
  const std::string key = _selection ? _selection->selectionKey() : "";
  // With new contents the rows are built afresh by _localRow(), which reads the current choice and
  // busy state. Both are recorded as shown, and no row needs a change of its own.
  if (_localVersionShown != _localVersion) {
    _localVersionShown = _localVersion;
    _localSelectionShown = key;
    _localBusyShown = _busy;
    _localList->reset(_local.size());
    return;
  }
  // The rows of the former and of the new choice change their look.
  if (key != _localSelectionShown) {
    // With files a, b and c and the choice going from a to b, rows 0 and 1 are marked as changed
    // and row 2 is left as it is.
    for (size_t i = 0; i < _local.size(); ++i)
      if (isLocalKey(_localSelectionShown, _local[i].path) || isLocalKey(key, _local[i].path))
        _localList->rowChanged(i);
    _localSelectionShown = key;
  }
  if (_busy != _localBusyShown) {
    _localBusyShown = _busy;
    // Being busy changes only what can be clicked, so existing rows are altered in place. Rows
    // built later take the state from _busy in _localRow().
    _localList->forEachRow([this](size_t, GtkListBoxRow* row) {
      gtk_list_box_row_set_activatable(row, !_busy);
      gtk_widget_set_sensitive(deleteButtonOf(row), !_busy);
    });
  }
}

void ProjectsDialog::_showLocalPart(GtkWidget* part) {
  // _localPart names the one part that is visible; localRows() relies on this to know whether the
  // list is showing.
  if (_localPart == part) return;
  if (_localPart) gtk_widget_hide(_localPart);
  _localPart = part;
  gtk_widget_show(part);
}

GtkWidget* ProjectsDialog::_localRow(size_t index) {
  // `index` counts in _local as it was at the last reset of the list, which is why the two are
  // renewed together.
  const LocalProjectFile& file = _local[index];
  const bool selected = _selection && isLocalKey(_selection->selectionKey(), file.path);
  GtkWidget* row = gtk_list_box_row_new();
  GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_margin_top(line, 2);
  gtk_widget_set_margin_bottom(line, 2);
  gtk_box_pack_start(GTK_BOX(line),
                     gtk_image_new_from_icon_name(selected ? "object-select-symbolic" : "package-x-generic-symbolic",
                                                  GTK_ICON_SIZE_BUTTON),
                     FALSE, FALSE, 0);
  GtkWidget* name = leftLabel(file.name, nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(name), FALSE);
  // Shortening in the middle keeps both the start of the name and its ending readable.
  gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_MIDDLE);
  gtk_box_pack_start(GTK_BOX(line), name, TRUE, TRUE, 0);
  GtkWidget* remove = gtk_button_new_from_icon_name("user-trash-symbolic", GTK_ICON_SIZE_BUTTON);
  gtk_button_set_relief(GTK_BUTTON(remove), GTK_RELIEF_NONE);
  gtk_widget_set_tooltip_text(remove, I18n::tr("player.projects.delete_local").c_str());
  gtk_widget_set_sensitive(remove, !_busy);
  // Lets deleteButtonOf() find the button again. No reference is taken: the button is inside the
  // row and lives as long as it does.
  g_object_set_data(G_OBJECT(row), "qen-delete", remove);
  // The handler keeps its own copy of `file`; a reference into _local would dangle once the next
  // reading replaces the files.
  onSignal(remove, "clicked", [this, file] {
    if (!_busy && !_closed) _tasks.spawn(_deleteLocal(file), "[qen-r] delete a local project: ");
  });
  gtk_box_pack_end(GTK_BOX(line), remove, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(row), line);
  if (selected) gtk_style_context_add_class(gtk_widget_get_style_context(row), "qen-selected");
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), !_busy);
  setRowAction(GTK_LIST_BOX_ROW(row), [this, path = file.path] {
    if (!_busy) _select(DeviceProjectSelection::local(path));
  });
  return row;
}

// Tiles stay while their server stays; each shows only what changed.
void ProjectsDialog::_redrawServers() {
  const auto servers = _services.registry->servers();
  gtk_widget_set_visible(_serversEmpty, servers.empty());
  const std::string key = _selection ? _selection->selectionKey() : "";
  std::vector<std::unique_ptr<ServerTile>> tiles;
  for (const auto& server : servers) {
    ServerTile::Model model;
    model.host = server.host;
    // A server without a session gets a tile too, with the model's initial status and no projects
    // filled in.
    if (auto session = _services.registry->sessionFor(server.host)) {
      model.status = session->client->status();
      model.detail = session->client->detail();
      model.projects = session->client->projects();
    }
    model.selectionKey = key;
    model.enabled = !_busy;
    // Tiles already moved over to the new vector leave null pointers behind in _tiles, so each
    // entry is tested before its host is compared.
    auto kept = std::find_if(_tiles.begin(), _tiles.end(),
                             [&](const auto& tile) { return tile && tile->model().host == server.host; });
    if (kept != _tiles.end()) {
      (*kept)->update(std::move(model));
      tiles.push_back(std::move(*kept));
    } else {
      // The tile's handlers outlive this loop and the list of servers it runs over, so they
      // capture a copy of the host.
      const std::string host = server.host;
      auto tile = std::make_unique<ServerTile>(
          std::move(model),
          [this, host](const ServerProjectInfo& info) {
            // An empty digest becomes "none", so that it is not later taken for a value the
            // download has to match.
            _select(DeviceProjectSelection::server(
                host, info.project, info.md5.empty() ? std::nullopt : std::optional<std::string>(info.md5)));
          },
          [this, host] { _removeServer(host); });
      // Packed at the end for now and moved below. Position 0 belongs to the "no servers" line, so
      // the first tile goes to 1 and the second to 2, which is the size of the new vector at that
      // moment.
      gtk_box_pack_start(GTK_BOX(_serversBox), tile->widget(), FALSE, FALSE, 0);
      tiles.push_back(std::move(tile));
    }
    // In registry order, after the "no servers" line.
    gtk_box_reorder_child(GTK_BOX(_serversBox), tiles.back()->widget(), static_cast<int>(tiles.size()));
  }
  _tiles = std::move(tiles);  // the tiles of servers no longer saved go
}

std::vector<GtkListBoxRow*> ProjectsDialog::localRows() const {
  // While the spinner or the empty line shows, the list may still hold rows of an earlier reading;
  // those are not reported.
  if (_localPart != _localList->widget()) return {};
  return _localList->rows();
}

uint64_t ProjectsDialog::localRowsBuilt() const { return _localList->rowsBuilt(); }

GtkWidget* ProjectsDialog::deleteButtonOf(GtkListBoxRow* row) const {
  // Gives null for a row that _localRow() did not build.
  return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(row), "qen-delete"));
}

}  // namespace qen
