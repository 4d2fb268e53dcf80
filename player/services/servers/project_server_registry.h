#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "core/life_guard.h"
#include "core/task.h"
#include "services/servers/project_server_tcp_client.h"

namespace qen {

class Preferences;
class ServerPasswordStore;

// A saved project server.
struct SavedProjectServer {
  std::string host;      // trimmed, never empty; the server's identity
  std::string login;     // SSH user name for downloads
  std::string password;  // SSH password for downloads
  bool operator==(const SavedProjectServer&) const = default;
};

// The live client of one saved server.
struct ProjectServerSession {
  std::shared_ptr<ProjectServerTcpClient> client;
};

// The saved project servers: remembered across runs (the records in the
// preferences, their passwords in the password store), each kept connected by
// one client, and every list a server sends passed on to the device sync.
// Listeners hear of every load, add and remove and of every change of a
// client's status or list, always on a later turn of the main loop.
class ProjectServerRegistry {
 public:
  using ProjectsListHandler = std::function<void(const std::string& host, std::vector<ServerProjectInfo> list)>;

  static constexpr const char* serversKey = "project_servers_json";
  static constexpr const char* lastIpKey = "project_server_last_ip";

  // The player's registry: the user's preferences and password store, lists
  // going to DeviceProjectSync::instance().
  static ProjectServerRegistry& instance();

  ProjectServerRegistry(Preferences& preferences, ServerPasswordStore& passwords, ProjectsListHandler onProjectsList);
  ~ProjectServerRegistry();
  ProjectServerRegistry(const ProjectServerRegistry&) = delete;
  ProjectServerRegistry& operator=(const ProjectServerRegistry&) = delete;

  // The preset password of servers saved without one: the setting
  // "project_server_default_password" ("mizdoruk").
  static std::string defaultPassword();

  // Loads the saved servers once per run, then starts their clients one after
  // another.
  Task<void> ensureLoaded();
  bool loaded() const { return _loaded; }

  // A copy of the saved servers, in the order they were added.
  std::vector<SavedProjectServer> servers() const { return _servers; }

  // Saves (or replaces) a server and starts its client, waiting for its first
  // connection attempt. A blank host does nothing. Throws when the server
  // could not be saved; the saved servers are then as they were.
  Task<void> addServer(std::string host, std::string login, std::string password);
  // The same, returning once the server is saved: its client connects in the
  // background (for a dialog that must not wait for a server's time-outs).
  Task<void> saveServer(std::string host, std::string login, std::string password);
  // Forgets a server and stops its client. Throws when the change could not
  // be saved; the server and its client then stay.
  Task<void> removeServer(std::string host);

  // The saved record for the trimmed host, or none.
  std::optional<SavedProjectServer> configFor(const std::string& host) const;
  // The session for exactly this host text, or none.
  std::optional<ProjectServerSession> sessionFor(const std::string& host) const;
  // The first entry named `project` in the host's current list, or none.
  std::optional<ServerProjectInfo> projectOnHost(const std::string& host, const std::string& project) const;
  // A client for the trimmed host that the registry neither keeps nor wires:
  // the caller owns it and disposes it.
  std::shared_ptr<ProjectServerTcpClient> createPreviewClient(const std::string& host) const;

  static Task<std::optional<std::string>> lastIp(Preferences& preferences);
  static Task<std::optional<std::string>> lastIp();
  static Task<void> saveLastIp(std::string ip, Preferences& preferences);
  static Task<void> saveLastIp(std::string ip);

  // Listeners are called with no arguments after every change.
  int addListener(std::function<void()> listener);
  void removeListener(int id);

 private:
  // Reads the saved servers once; true for the call that read them.
  Task<bool> _loadRecords();
  Task<void> _startSavedSessions();
  Task<void> _startSession(SavedProjectServer server);
  void _wireClient(ProjectServerTcpClient& client, const std::string& host);
  // Saves the server; none for a blank host.
  Task<std::optional<SavedProjectServer>> _saveServer(std::string host, std::string login, std::string password);
  Task<void> _restorePassword(std::string host, std::optional<SavedProjectServer> earlier);
  Task<void> _stopSession(const std::string& host);
  // Writes `servers` as the saved list and then holds it; throws (holding
  // the list as before) when it could not be written.
  Task<void> _store(std::vector<SavedProjectServer> servers);
  std::string _recordsText(const std::vector<SavedProjectServer>& servers) const;
  Task<void> _forgetRemovedPasswords();
  void _notifyListeners();
  std::vector<SavedProjectServer> _readRecords(std::set<std::string>& passwordsInRecords);
  bool _isSaved(const std::string& host) const;

  Preferences& _preferences;
  ServerPasswordStore& _passwords;
  ProjectsListHandler _onProjectsList;
  std::map<std::string, ProjectServerSession> _sessions;
  std::vector<SavedProjectServer> _servers;
  // Hosts whose password still has to reach the password store (added, or
  // read from an old record that kept it in clear text).
  std::set<std::string> _passwordsToSave;
  std::set<std::string> _passwordsToForget;  // removed hosts
  std::map<int, std::function<void()>> _listeners;
  int _nextListener = 1;
  bool _loaded = false;
  AsyncMutex _loadLock;
  AsyncMutex _changeLock;  // add and remove, one at a time
  TaskScope _scope;
  LifeGuard _guard;
};

}  // namespace qen
