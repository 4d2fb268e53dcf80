/*
 * Shows one server as a tile with host, status, remove button and project rows, and keeps it in
 * step with a stored model. The list asks for rows by index, and `_projectRow` builds them from
 * `_model.projects`, so the model must hold the new data before the list is told to reset or to
 * rebuild a row. `update` compares the incoming model with the stored one and touches only what
 * differs. The callbacks capture `this` and check `enabled` when they run, not when they are made.
 */
#include "widgets/server_tile.h"

#include <algorithm>

#include "services/platform/i18n.h"
#include "widgets/gtk_signals.h"
#include "widgets/lazy_row_list.h"

namespace qen {

namespace {

GtkWidget* leftLabel(const std::string& text, const char* cssClass) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  if (cssClass) gtk_style_context_add_class(gtk_widget_get_style_context(label), cssClass);
  return label;
}

constexpr const char* rowIndexKey = "qen-row-index";

// Rows with a digest line are taller than those without.
enum RowKind : unsigned { nameOnly = 0, withDigest = 1 };

}  // namespace

std::string ServerTile::projectKey(const std::string& host, const std::string& project) {
  // Keys are compared and never split, so a colon in the host does no harm: "box:80" and "demo"
  // give "server:box:80:demo". With an empty project the result is the prefix shared by all keys
  // of that host.
  return "server:" + host + ":" + project;
}

std::string ServerTile::statusText(ServerConnectionStatus status, const std::optional<std::string>& detail) {
  std::string text = I18n::tr("player.server_status." + to_string(status));
  // An empty detail counts as none, so the text never ends in a bare dash.
  if (detail && !detail->empty()) text += " — " + *detail;
  return text;
}

const char* ServerTile::statusClass(ServerConnectionStatus status) {
  return status == ServerConnectionStatus::connected ? "qen-ok" : "qen-warn";
}

ServerTile::ServerTile(Model model, Choose onChoose, Remove onRemove)
    : _model(std::move(model)), _onChoose(std::move(onChoose)), _onRemove(std::move(onRemove)) {
  _root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  g_object_ref_sink(_root);
  gtk_style_context_add_class(gtk_widget_get_style_context(_root), "qen-tile");

  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* titles = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  GtkWidget* host = leftLabel(_model.host, "qen-tile-title");
  gtk_label_set_ellipsize(GTK_LABEL(host), PANGO_ELLIPSIZE_END);
  _status = leftLabel("", "qen-small");
  gtk_label_set_line_wrap(GTK_LABEL(_status), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(_status), PANGO_WRAP_WORD_CHAR);
  // Needs `_status` to exist; it fills in the text and the colour class that the label was created
  // without.
  _showStatus();
  gtk_box_pack_start(GTK_BOX(titles), host, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(titles), _status, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(head), titles, TRUE, TRUE, 0);

  _remove = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_BUTTON);
  gtk_button_set_relief(GTK_BUTTON(_remove), GTK_RELIEF_NONE);
  gtk_widget_set_tooltip_text(_remove, I18n::tr("player.projects.remove_server").c_str());
  gtk_widget_set_valign(_remove, GTK_ALIGN_START);
  gtk_widget_set_sensitive(_remove, _model.enabled);
  onSignal(_remove, "clicked", [this] {
    if (_model.enabled && _onRemove) _onRemove();
  });
  gtk_box_pack_end(GTK_BOX(head), _remove, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(_root), head, FALSE, FALSE, 0);

  _separator = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_box_pack_start(GTK_BOX(_root), _separator, FALSE, FALSE, 2);
  _list = std::make_unique<LazyRowList>([this](size_t index) { return _projectRow(index); },
                                        [this](size_t index) {
                                          // The kind must follow the same test that `_projectRow`
                                          // uses for its digest line, or a row would be classed
                                          // with the wrong height.
                                          return _model.projects[index].md5.empty() ? nameOnly : withDigest;
                                        });
  GtkListBox* list = _list->listBox();
  gtk_list_box_set_selection_mode(list, GTK_SELECTION_NONE);
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(list)), "qen-list");
  runRowActions(list);
  gtk_box_pack_start(GTK_BOX(_root), _list->widget(), FALSE, FALSE, 0);
  gtk_widget_show_all(_root);
  // Without projects, neither divider nor list; the dialog's show_all leaves them so.
  gtk_widget_set_no_show_all(_separator, TRUE);
  // Set only after the `show_all` above, which has shown the widgets inside the list. From here on
  // `_showProjectsPart` alone decides whether the two are visible.
  gtk_widget_set_no_show_all(_list->widget(), TRUE);
  _list->reset(_model.projects.size());
  _showProjectsPart();
}

ServerTile::~ServerTile() {
  // The list's callbacks use this object and its widgets sit inside `_root`, so it goes before the
  // root is released.
  _list.reset();
  if (GtkWidget* parent = gtk_widget_get_parent(_root)) gtk_container_remove(GTK_CONTAINER(parent), _root);
  g_object_unref(_root);
}

void ServerTile::_showStatus() {
  gtk_label_set_text(GTK_LABEL(_status), statusText(_model.status, _model.detail).c_str());
  GtkStyleContext* style = gtk_widget_get_style_context(_status);
  // Both classes are removed first; otherwise a change from connected to another status would
  // leave the label with both.
  gtk_style_context_remove_class(style, "qen-ok");
  gtk_style_context_remove_class(style, "qen-warn");
  gtk_style_context_add_class(style, statusClass(_model.status));
}

void ServerTile::_showProjectsPart() {
  const bool any = !_model.projects.empty();
  gtk_widget_set_visible(_separator, any);
  gtk_widget_set_visible(_list->widget(), any);
}

// Expects a model of the same server: the host is neither compared nor taken over.
void ServerTile::update(Model model) {
  if (model.status != _model.status || model.detail != _model.detail) {
    _model.status = model.status;
    _model.detail = std::move(model.detail);
    _showStatus();
  }

  // The same projects in the same order: only rows whose digest changed are
  // made again; any other change makes the (few) existing rows anew.
  bool sameNames = model.projects.size() == _model.projects.size();
  std::vector<size_t> changed;
  // Lists of different length never enter the loop, so index `i` is valid in both. If only the
  // second of three digests differs, `changed` becomes {1}; a differing name ends the comparison.
  for (size_t i = 0; sameNames && i < model.projects.size(); ++i) {
    if (model.projects[i].project != _model.projects[i].project)
      sameNames = false;
    else if (model.projects[i].md5 != _model.projects[i].md5)
      changed.push_back(i);
  }
  if (model.selectionKey != _model.selectionKey) {
    // The row that loses the selection and the one that gains it both need a new icon and style.
    // The search runs on the old list, which is right when the names match; when they do not, the
    // indexes go unused because the whole list is reset.
    _rowsOfProject(_model.selectionKey, changed);
    _model.selectionKey = std::move(model.selectionKey);
    _rowsOfProject(_model.selectionKey, changed);
  }
  const bool enabledChanged = model.enabled != _model.enabled;
  _model.enabled = model.enabled;
  if (enabledChanged) {
    gtk_widget_set_sensitive(_remove, _model.enabled);
    // Existing rows are switched in place without a rebuild; rows built later read
    // `_model.enabled` themselves.
    _list->forEachRow([this](size_t, GtkListBoxRow* row) {
      gtk_list_box_row_set_activatable(row, _model.enabled);
      gtk_widget_set_sensitive(GTK_WIDGET(row), _model.enabled);
    });
  }

  if (!sameNames) {
    // Moved in before the reset, since rows are built from `_model`.
    _model.projects = std::move(model.projects);
    _list->reset(_model.projects.size());
  } else {
    if (!changed.empty()) _model.projects = std::move(model.projects);
    // A row can be listed twice, for its digest and for the selection: {2, 0, 2} becomes {0, 2},
    // so each row is reported once. `unique` removes only neighbours, hence the sort.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (size_t index : changed) _list->rowChanged(index);
  }
  _showProjectsPart();
}

void ServerTile::_rowsOfProject(const std::string& selectionKey, std::vector<size_t>& out) const {
  const std::string prefix = projectKey(_model.host, "");
  // A key of another server, or one with nothing after the prefix, matches no row. For host "h"
  // the prefix "server:h:" has 9 characters, so in "server:h:demo" the comparison below starts at
  // "demo". Matches are appended; what `out` already holds stays.
  if (selectionKey.size() <= prefix.size() || selectionKey.compare(0, prefix.size(), prefix) != 0) return;
  for (size_t i = 0; i < _model.projects.size(); ++i)
    if (selectionKey.compare(prefix.size(), std::string::npos, _model.projects[i].project) == 0) out.push_back(i);
}

GtkWidget* ServerTile::_projectRow(size_t index) {
  const ServerProjectInfo& info = _model.projects[index];
  // Decided when the row is built, so a changed selection shows only after the row is made again.
  const bool selected = projectKey(_model.host, info.project) == _model.selectionKey;
  GtkWidget* row = gtk_list_box_row_new();
  // The index is stored in the pointer value itself, with nothing allocated; `indexOf` reads it
  // back.
  g_object_set_data(G_OBJECT(row), rowIndexKey, GSIZE_TO_POINTER(index));
  GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_margin_top(line, 4);
  gtk_widget_set_margin_bottom(line, 4);
  GtkWidget* icon =
      gtk_image_new_from_icon_name(selected ? "object-select-symbolic" : "weather-overcast-symbolic", GTK_ICON_SIZE_BUTTON);
  gtk_box_pack_start(GTK_BOX(line), icon, FALSE, FALSE, 0);
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* name = leftLabel(info.project, nullptr);
  gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_END);
  gtk_box_pack_start(GTK_BOX(texts), name, FALSE, FALSE, 0);
  if (!info.md5.empty()) {
    GtkWidget* md5 = leftLabel(info.md5, "qen-small");
    gtk_style_context_add_class(gtk_widget_get_style_context(md5), "qen-dim");
    gtk_label_set_ellipsize(GTK_LABEL(md5), PANGO_ELLIPSIZE_END);
    gtk_label_set_single_line_mode(GTK_LABEL(md5), TRUE);
    gtk_box_pack_start(GTK_BOX(texts), md5, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(line), texts, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(row), line);
  if (selected) gtk_style_context_add_class(gtk_widget_get_style_context(row), "qen-selected");
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), _model.enabled);
  gtk_widget_set_sensitive(row, _model.enabled);
  // `info` is copied into the action although it is a reference here: `update` may replace
  // `_model.projects` while the row lives.
  setRowAction(GTK_LIST_BOX_ROW(row), [this, info] {
    if (_model.enabled && _onChoose) _onChoose(info);
  });
  return row;
}

std::vector<GtkListBoxRow*> ServerTile::projectRows() const { return _list->rows(); }

size_t ServerTile::indexOf(GtkListBoxRow* row) const {
  // Index 0 is stored as a null pointer, which is also what a row without this data gives, so pass
  // only rows made by `_projectRow`.
  return GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(row), rowIndexKey));
}

uint64_t ServerTile::rowsBuilt() const { return _list->rowsBuilt(); }

}  // namespace qen
