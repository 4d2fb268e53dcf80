/*
 * Keeps the list of saved project servers, their passwords and one running client per host.
 * Records are loaded once from the preferences, with passwords from a separate store, and a
 * session is then started for each. A change runs under one lock: it stores the new list first and
 * replaces the list in memory after that succeeded, then adjusts the clients. Since coroutines
 * interleave at each wait, loops run over copies and look again at whether a host is still saved.
 * Listeners hear of changes, while project lists go to the handler given at construction.
 */
#include "services/servers/project_server_registry.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/document.h"
#include "core/error.h"
#include "core/json_nesting.h"
#include "core/log.h"
#include "core/preferences.h"
#include "core/settings.h"
#include "core/text.h"
#include "services/servers/device_project_sync.h"
#include "services/servers/server_password_store.h"
#include "services/platform/ui_dispatch.h"

namespace qen {

namespace {

// The stored list is ours and small; text far larger or deeper than any list
// of servers is not read.
constexpr std::size_t maxStoredBytes = 1u << 20;
// A stored list is an array of flat objects, two levels deep, so 8 leaves ample room.
constexpr int maxStoredDepth = 8;

// A member that must be text when it is there at all; none when missing or null.
std::optional<std::string> optionalText(const Json& record, const char* key) {
  const Json* value = doc::member(record, key);
  if (!value || value->is_null()) return std::nullopt;
  // Caught in _readRecords, where one member of the wrong type gives up the whole list; an entry
  // that is no object is merely skipped.
  if (!value->is_string()) throw TypeError(std::string("server record member \"") + key + "\" is not text");
  return value->get<std::string>();
}

}  // namespace

// The handler looks up the sync object when a list arrives, not during construction, as the two
// instances refer to each other.
ProjectServerRegistry& ProjectServerRegistry::instance() {
  static ProjectServerRegistry registry(
      Preferences::instance(), ServerPasswordStore::instance(),
      [](const std::string& host, std::vector<ServerProjectInfo> list) {
        DeviceProjectSync::instance().scheduleOnProjectsList(host, std::move(list));
      });
  return registry;
}

ProjectServerRegistry::ProjectServerRegistry(Preferences& preferences, ServerPasswordStore& passwords,
                                             ProjectsListHandler onProjectsList)
    : _preferences(preferences), _passwords(passwords), _onProjectsList(std::move(onProjectsList)) {}

// A destructor cannot wait, so disposal is spawned and may end after the registry has gone. The
// handlers are cleared first because they refer to it.
ProjectServerRegistry::~ProjectServerRegistry() {
  for (auto& [host, session] : _sessions) {
    session.client->onChanged = nullptr;
    session.client->onProjects = nullptr;
    spawn(session.client->dispose(), "[TCP client] dispose failed: ");
  }
}

std::string ProjectServerRegistry::defaultPassword() {
  return settings::text("project_server_default_password", "mizdoruk");
}

// ---------------------------------------------------------------- loading

std::vector<SavedProjectServer> ProjectServerRegistry::_readRecords(std::set<std::string>& passwordsInRecords) {
  auto stored = _preferences.getString(serversKey);
  if (!stored || stored->empty()) return {};
  try {
    if (stored->size() > maxStoredBytes || !jsonNestingWithin(*stored, maxStoredDepth))
      throw FormatError("stored list too large");
    Json list = Json::parse(*stored);
    if (!list.is_array()) throw TypeError("stored list is not an array");
    std::vector<SavedProjectServer> servers;
    for (const Json& record : list) {
      if (!record.is_object()) continue;
      SavedProjectServer server;
      // Hosts are kept trimmed, which lets the rest of the class compare them exactly.
      server.host = text::trim(optionalText(record, "host").value_or(""));
      server.login = optionalText(record, "login").value_or("root");
      auto password = optionalText(record, "password");
      if (server.host.empty()) continue;
      if (password) {
        // An old record that kept its password in clear text: still used,
        // moved to the password store at the next persist.
        server.password = *password;
        passwordsInRecords.insert(server.host);
      }
      servers.push_back(std::move(server));
    }
    return servers;
  } catch (const std::exception&) {
    // Unreadable: no servers, and the stored text stays as it is until the
    // next change writes a fresh list.
    passwordsInRecords.clear();
    // The set was cleared as well, since hosts collected before the failure have no record to go
    // with them.
    return {};
  }
}

// The call that really read the records also starts the sessions, so this happens once. Other
// calls return as soon as the records are there, without waiting for connections.
Task<void> ProjectServerRegistry::ensureLoaded() {
  if (_loaded) co_return;
  auto reading = _loadRecords();
  if (!co_await std::move(reading)) co_return;  // loaded by another call meanwhile
  auto starting = _startSavedSessions();
  co_await std::move(starting);
}

// Returns true to the one call that did the loading, which then has to start the sessions.
Task<bool> ProjectServerRegistry::_loadRecords() {
  if (_loaded) co_return false;
  auto hold = co_await _loadLock.lock();
  // Tested again because another call may have finished loading while this one waited for the
  // lock.
  if (_loaded) co_return false;
  std::set<std::string> passwordsInRecords;
  auto servers = _readRecords(passwordsInRecords);
  for (auto& server : servers) {
    if (passwordsInRecords.contains(server.host)) continue;
    auto saved = co_await _passwords.lookup(server.host);
    // A host without an entry in the password store gets the default password.
    server.password = saved.value_or(defaultPassword());
  }
  // Published after the last lookup: if one throws, nothing has changed, _loaded stays false and
  // the next call reads again.
  _servers = std::move(servers);
  _passwordsToSave.insert(passwordsInRecords.begin(), passwordsInRecords.end());
  _loaded = true;
  co_return true;
}

Task<void> ProjectServerRegistry::_startSavedSessions() {
  // One after another: each start waits for its connection attempt and its
  // update request.
  auto copy = _servers;
  for (const auto& server : copy) {
    if (!_isSaved(server.host)) continue;  // removed meanwhile
    co_await _startSession(server);
  }
  _notifyListeners();
}

// Asks for an update on an existing session, or creates and connects a client first. The local
// shared pointer keeps the client alive if its session is removed during a wait.
Task<void> ProjectServerRegistry::_startSession(SavedProjectServer server) {
  std::shared_ptr<ProjectServerTcpClient> client;
  if (auto it = _sessions.find(server.host); it != _sessions.end()) {
    client = it->second.client;
  } else {
    client = ProjectServerTcpClient::create(server.host);
    // Handlers go in before connecting, so that what arrives during the connection is not missed.
    _wireClient(*client, server.host);
    // Entered before the wait below, so that a second start for this host finds this client
    // instead of making another.
    _sessions[server.host] = ProjectServerSession{client};
    co_await client->connect(true);
  }
  co_await client->requestUpdate();
}

// Both handlers hold a watch on the registry's guard and use this object only while the watch says
// it is alive, since a client can outlive the registry.
void ProjectServerRegistry::_wireClient(ProjectServerTcpClient& client, const std::string& host) {
  client.onChanged = [this, alive = _guard.watch()] {
    // The watch is tested inside the posted call, because the registry may go between the client's
    // signal and that moment.
    UiDispatch::onMain([this, alive] {
      if (alive) _notifyListeners();
    });
  };
  client.onProjects = [this, alive = _guard.watch(), host](std::vector<ServerProjectInfo> list) {
    // Passes on the host as saved, which is the name the rest of the class knows the server by.
    if (alive && _onProjectsList) _onProjectsList(host, std::move(list));
  };
}

// ---------------------------------------------------------------- changes

Task<void> ProjectServerRegistry::addServer(std::string host, std::string login, std::string password) {
  co_await ensureLoaded();
  auto saving = _saveServer(std::move(host), std::move(login), std::move(password));
  std::optional<SavedProjectServer> server = co_await std::move(saving);
  if (!server) co_return;
  // The change lock is free again by now, so the host may have been removed before its session
  // starts.
  if (_isSaved(server->host)) co_await _startSession(*server);
  _notifyListeners();
}

// Returns once the record is stored. Connection errors therefore do not reach the caller but are
// logged under the spawned tasks' prefixes.
Task<void> ProjectServerRegistry::saveServer(std::string host, std::string login, std::string password) {
  // The saved servers are read, but their clients not waited for.
  auto reading = _loadRecords();
  if (co_await std::move(reading)) _scope.spawn(_startSavedSessions(), "[TCP client] registry load failed: ");
  auto saving = _saveServer(std::move(host), std::move(login), std::move(password));
  std::optional<SavedProjectServer> server = co_await std::move(saving);
  if (!server) co_return;
  _scope.spawn(_startSession(*server), "[TCP client] starting a saved server failed: ");
  _notifyListeners();
}

// Does the storing for addServer() and saveServer() and hands back the trimmed record, or none for
// a blank host. The records must be loaded before, or the new list would be built without them.
Task<std::optional<SavedProjectServer>> ProjectServerRegistry::_saveServer(std::string host, std::string login,
                                                                           std::string password) {
  host = text::trim(host);
  if (host.empty()) co_return std::nullopt;
  SavedProjectServer server{host, login, password};
  // Held over all the waits below. Each change writes a whole list made from _servers, so of two
  // running at once the later would undo the earlier.
  auto hold = co_await _changeLock.lock();
  // Kept so that the old password can be put back if the list cannot be stored.
  const std::optional<SavedProjectServer> earlier = configFor(host);
  // A host is listed once: an earlier record of it is replaced.
  std::vector<SavedProjectServer> next = _servers;
  std::erase_if(next, [&](const SavedProjectServer& s) { return s.host == host; });
  // A replaced host moves to the end of the list.
  next.push_back(server);

  // The password goes first, so that a stored list never names a server
  // whose password was lost.
  co_await _passwords.save(host, password);
  try {
    co_await _store(std::move(next));
  } catch (...) {
    // A catch block cannot contain co_await, so the restoring is spawned and the original error
    // goes on at once.
    _scope.spawn(_restorePassword(host, earlier), "[TCP client] restoring a password failed: ");
    throw;
  }
  // The password store has taken the new password, so the record no longer needs to carry one.
  _passwordsToSave.erase(host);
  // Any earlier client of this host goes; the new one is started by the caller.
  co_await _stopSession(host);
  try {
    // Caught separately: an address that cannot be remembered must not make a completed save look
    // failed.
    co_await saveLastIp(host, _preferences);
  } catch (const std::exception& e) {
    log::error("[TCP client] ", e);  // the server itself is saved
  }
  co_return server;
}

// Undoes the password step of a failed save: the earlier password returns, or the entry goes if
// the host was new.
Task<void> ProjectServerRegistry::_restorePassword(std::string host, std::optional<SavedProjectServer> earlier) {
  if (earlier) {
    co_await _passwords.save(host, earlier->password);
  } else {
    co_await _passwords.forget(host);
  }
}

Task<void> ProjectServerRegistry::removeServer(std::string host) {
  // Removing before the load would store a list without the other saved servers.
  co_await ensureLoaded();
  auto hold = co_await _changeLock.lock();
  host = text::trim(host);
  std::vector<SavedProjectServer> next = _servers;
  std::erase_if(next, [&](const SavedProjectServer& s) { return s.host == host; });
  co_await _store(std::move(next));  // on failure the server and its client stay
  _passwordsToSave.erase(host);
  // Noted after the list was stored without the host. A password that cannot be forgotten now
  // stays noted for another try.
  _passwordsToForget.insert(host);
  co_await _stopSession(host);
  co_await _forgetRemovedPasswords();
  // Released first, so that a change started by a listener need not wait for this one.
  hold.release();
  _notifyListeners();
}

// Does nothing for a host without a session, so callers need not check.
Task<void> ProjectServerRegistry::_stopSession(const std::string& host) {
  auto it = _sessions.find(host);
  if (it == _sessions.end()) co_return;
  // Taken out of the map before the wait, so that no one finds a client that is closing and no
  // iterator is used after the suspension.
  auto client = std::move(it->second.client);
  _sessions.erase(it);
  // Closing should not call the listeners; the public methods do that once the change is complete.
  client->onChanged = nullptr;
  co_await client->dispose();
}

// Clear-text passwords appear for hosts in _passwordsToSave alone, so _store() must settle that
// set before calling this.
std::string ProjectServerRegistry::_recordsText(const std::vector<SavedProjectServer>& servers) const {
  Json list = Json::array();
  for (const auto& server : servers) {
    Json record = Json::object();
    doc::set(record, "host", server.host);
    doc::set(record, "login", server.login);
    // An old clear-text password stays in its record until the password
    // store has taken it.
    if (_passwordsToSave.contains(server.host)) doc::set(record, "password", server.password);
    list.push_back(std::move(record));
  }
  // Invalid UTF-8 becomes replacement characters here, as dump() would otherwise throw.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Task<void> ProjectServerRegistry::_store(std::vector<SavedProjectServer> servers) {
  // Passwords of old records move to the password store; one that does not
  // is written into its record again and tried at the next change.
  for (const auto& host : std::set<std::string>(_passwordsToSave)) {
    auto it = std::find_if(servers.begin(), servers.end(), [&](const SavedProjectServer& s) { return s.host == host; });
    // The host is being removed, so its old password is not moved.
    if (it == servers.end()) continue;
    try {
      co_await _passwords.save(host, it->password);
      // Erased before the text is made below, which therefore leaves this password out.
      _passwordsToSave.erase(host);
    } catch (const std::exception& e) {
      log::error("[TCP client] a saved password stays in its record: ", e);
    }
  }
  // A failed write throws before _servers is replaced, so memory and preferences still agree on
  // the old list.
  if (!_preferences.setString(serversKey, _recordsText(servers)))
    throw FileSystemError("Cannot save the project servers", _preferences.filePath());
  // Only what was stored is held.
  _servers = std::move(servers);
}

// Works through the hosts noted by removeServer(), including those left over from earlier
// failures.
Task<void> ProjectServerRegistry::_forgetRemovedPasswords() {
  for (const auto& host : std::set<std::string>(_passwordsToForget)) {
    // A host saved again since then keeps its password and merely leaves the set.
    if (!_isSaved(host)) {
      try {
        co_await _passwords.forget(host);
      } catch (const std::exception& e) {
        log::error("[TCP client] forgetting a password failed (tried again at the next change): ", e);
        // Skips the erase below, which keeps the host noted.
        continue;
      }
    }
    _passwordsToForget.erase(host);
  }
}

// ---------------------------------------------------------------- queries

bool ProjectServerRegistry::_isSaved(const std::string& host) const {
  for (const auto& server : _servers)
    if (server.host == host) return true;
  return false;
}

std::optional<SavedProjectServer> ProjectServerRegistry::configFor(const std::string& host) const {
  std::string wanted = text::trim(host);
  for (const auto& server : _servers)
    if (server.host == wanted) return server;
  return std::nullopt;
}

// Expects the host as saved. The returned copy shares the client, which stays valid for the caller
// even if the session is stopped.
std::optional<ProjectServerSession> ProjectServerRegistry::sessionFor(const std::string& host) const {
  auto it = _sessions.find(host);
  if (it == _sessions.end()) return std::nullopt;
  return it->second;
}

// Searches the list the host's client holds at this moment. It sends no request, so a host without
// a session or without a received list gives none.
std::optional<ServerProjectInfo> ProjectServerRegistry::projectOnHost(const std::string& host,
                                                                      const std::string& project) const {
  auto session = sessionFor(text::trim(host));
  if (!session) return std::nullopt;
  std::string wanted = text::trim(project);
  for (const auto& entry : session->client->projects())
    if (entry.project == wanted) return entry;
  return std::nullopt;
}

// The client is neither entered in _sessions nor wired, so its lists do not reach the sync
// handler, and the caller has to keep it and dispose of it.
std::shared_ptr<ProjectServerTcpClient> ProjectServerRegistry::createPreviewClient(const std::string& host) const {
  return ProjectServerTcpClient::create(text::trim(host));
}

Task<std::optional<std::string>> ProjectServerRegistry::lastIp(Preferences& preferences) {
  co_return preferences.getString(lastIpKey);
}

Task<std::optional<std::string>> ProjectServerRegistry::lastIp() { return lastIp(Preferences::instance()); }

Task<void> ProjectServerRegistry::saveLastIp(std::string ip, Preferences& preferences) {
  if (!preferences.setString(lastIpKey, text::trim(ip)))
    throw FileSystemError("Cannot save the last server address", preferences.filePath());
  // Makes this a coroutine, so that the error above travels in the task and is thrown where the
  // caller awaits it.
  co_return;
}

Task<void> ProjectServerRegistry::saveLastIp(std::string ip) {
  // Hands over the inner task unchanged; the address was moved into it and does not depend on this
  // call's frame.
  return saveLastIp(std::move(ip), Preferences::instance());
}

// ---------------------------------------------------------------- listeners

int ProjectServerRegistry::addListener(std::function<void()> listener) {
  // Ids count upwards and are not given out again, so an old id cannot remove a newer listener.
  int id = _nextListener++;
  _listeners.emplace(id, std::move(listener));
  return id;
}

void ProjectServerRegistry::removeListener(int id) { _listeners.erase(id); }

void ProjectServerRegistry::_notifyListeners() {
  // Listeners may add or remove others while being called, so the round runs over a copy. One
  // added meanwhile is first called in the next round.
  std::vector<std::pair<int, std::function<void()>>> current(_listeners.begin(), _listeners.end());
  for (auto& [id, listener] : current) {
    if (!_listeners.contains(id)) continue;  // removed by an earlier listener
    try {
      listener();
    } catch (const std::exception& e) {
      // A failing listener is logged and the remaining ones are still called.
      log::error("[TCP client] registry listener failed: ", e);
    }
  }
}

}  // namespace qen
