#include "widgets/server_tile.h"

#include "services/i18n.h"
#include "widgets/gtk_signals.h"

namespace qen {

namespace {

GtkWidget* leftLabel(const std::string& text, const char* cssClass) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  if (cssClass) gtk_style_context_add_class(gtk_widget_get_style_context(label), cssClass);
  return label;
}

}  // namespace

std::string ServerTile::projectKey(const std::string& host, const std::string& project) {
  return "server:" + host + ":" + project;
}

std::string ServerTile::statusText(ServerConnectionStatus status, const std::optional<std::string>& detail) {
  std::string text = I18n::tr("player.server_status." + to_string(status));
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
  _status = leftLabel(statusText(_model.status, _model.detail), "qen-small");
  gtk_label_set_line_wrap(GTK_LABEL(_status), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(_status), PANGO_WRAP_WORD_CHAR);
  gtk_style_context_add_class(gtk_widget_get_style_context(_status), statusClass(_model.status));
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

  if (!_model.projects.empty()) {
    gtk_box_pack_start(GTK_BOX(_root), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 2);
    _list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(_list), GTK_SELECTION_NONE);
    gtk_style_context_add_class(gtk_widget_get_style_context(_list), "qen-list");
    runRowActions(GTK_LIST_BOX(_list));
    for (const auto& info : _model.projects) gtk_container_add(GTK_CONTAINER(_list), _projectRow(info));
    gtk_box_pack_start(GTK_BOX(_root), _list, FALSE, FALSE, 0);
  }
  gtk_widget_show_all(_root);
}

ServerTile::~ServerTile() {
  if (GtkWidget* parent = gtk_widget_get_parent(_root)) gtk_container_remove(GTK_CONTAINER(parent), _root);
  g_object_unref(_root);
}

GtkWidget* ServerTile::_projectRow(const ServerProjectInfo& info) {
  const bool selected = projectKey(_model.host, info.project) == _model.selectionKey;
  GtkWidget* row = gtk_list_box_row_new();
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
  setRowAction(GTK_LIST_BOX_ROW(row), [this, info] {
    if (_model.enabled && _onChoose) _onChoose(info);
  });
  return row;
}

std::vector<GtkListBoxRow*> ServerTile::projectRows() const {
  std::vector<GtkListBoxRow*> rows;
  if (!_list) return rows;
  GList* children = gtk_container_get_children(GTK_CONTAINER(_list));
  for (GList* c = children; c; c = c->next) rows.push_back(GTK_LIST_BOX_ROW(c->data));
  g_list_free(children);
  return rows;
}

}  // namespace qen
