#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/servers/project_server_tcp_client.h"

namespace qen {

class LazyRowList;

// One saved project server in the projects dialog: its host, how its link
// stands, a remove button, and the projects it lists, each of which can be
// chosen for the device.
//
// A server may list thousands of projects: only the rows near the visible
// part of the dialog exist (LazyRowList), and a new model changes only what
// differs from the one shown (the status line, the rows whose entry or
// selection changed).
class ServerTile {
 public:
  struct Model {
    std::string host;
    ServerConnectionStatus status = ServerConnectionStatus::disconnected;  // disconnected without a client
    std::optional<std::string> detail;
    std::vector<ServerProjectInfo> projects;  // empty without a client
    std::string selectionKey;                 // of the dialog's current choice
    bool enabled = true;                      // false while the dialog is busy
  };
  using Choose = std::function<void(const ServerProjectInfo&)>;
  using Remove = std::function<void()>;

  ServerTile(Model model, Choose onChoose, Remove onRemove);
  ~ServerTile();
  ServerTile(const ServerTile&) = delete;
  ServerTile& operator=(const ServerTile&) = delete;

  GtkWidget* widget() const { return _root; }
  const Model& model() const { return _model; }
  // Shows `model` (of the same host).
  void update(Model model);

  // "server:" + host + ":" + project: the key a chosen project's selection has.
  static std::string projectKey(const std::string& host, const std::string& project);
  // The status by its text key, then " — " and the detail when there is one.
  static std::string statusText(ServerConnectionStatus status, const std::optional<std::string>& detail);
  // Green when connected, orange otherwise.
  static const char* statusClass(ServerConnectionStatus status);

  // Parts, for tests.
  GtkWidget* statusLabel() const { return _status; }
  GtkWidget* removeButton() const { return _remove; }
  // The rows that exist now (those near the visible part), in list order.
  std::vector<GtkListBoxRow*> projectRows() const;
  // Index in `model().projects` of a row from `projectRows()`.
  size_t indexOf(GtkListBoxRow* row) const;
  // Project rows made since the tile was created.
  uint64_t rowsBuilt() const;

 private:
  GtkWidget* _projectRow(size_t index);
  void _showStatus();
  void _showProjectsPart();
  // Rows whose project is `project` (none: no row).
  void _rowsOfProject(const std::string& selectionKey, std::vector<size_t>& out) const;

  Model _model;
  Choose _onChoose;
  Remove _onRemove;
  GtkWidget* _root;
  GtkWidget* _status = nullptr;
  GtkWidget* _remove = nullptr;
  GtkWidget* _separator = nullptr;
  std::unique_ptr<LazyRowList> _list;
};

}  // namespace qen
