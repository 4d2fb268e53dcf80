#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/task.h"

namespace qen {

// The saved passwords of project servers, filed under the server's host.
//
// They go to the desktop's Secret Service (a keyring) when one answers. A
// kiosk often runs without one: then, and whenever the keyring fails or does
// not answer within a short time, they go to a file of their own that only
// the user can read. The first failure of the Secret Service sends every later
// call of the run straight to the file, so a missing keyring costs one short
// wait at most. Passwords are never logged.
class ServerPasswordStore {
 public:
  // The player's store: the Secret Service, else the file `defaultFilePath()`.
  static ServerPasswordStore& instance();
  // The setting "server_passwords_file", else
  // <XDG data home>/qen-r-player/server_passwords.json.
  static std::string defaultFilePath();

  // `useSecretService` false keeps everything in the file (tests, or a
  // machine whose keyring must not be touched).
  ServerPasswordStore(std::string filePath, bool useSecretService);
  ServerPasswordStore(const ServerPasswordStore&) = delete;
  ServerPasswordStore& operator=(const ServerPasswordStore&) = delete;

  // The saved password of `host`, or none.
  Task<std::optional<std::string>> lookup(std::string host);
  // Saves (or replaces) the password of `host`. Throws when neither the
  // Secret Service nor the file could keep it.
  Task<void> save(std::string host, std::string password);
  // Forgets the password of `host` everywhere.
  Task<void> forget(std::string host);

  const std::string& filePath() const { return _filePath; }
  // Whether the Secret Service has answered, failed, or not been asked yet.
  enum class Keyring { untried, working, unavailable };
  Keyring keyring() const { return _keyring; }

 private:
  Task<std::optional<std::string>> _keyringLookup(const std::string& host);
  Task<bool> _keyringSave(const std::string& host, const std::string& password);
  Task<void> _keyringForget(const std::string& host);
  void _keyringFailed(const std::string& what);

  std::map<std::string, std::string> _readFile() const;
  void _writeFile(const std::map<std::string, std::string>& passwords) const;
  bool _fileHas(const std::string& host) const;

  std::string _filePath;
  Keyring _keyring;
};

}  // namespace qen
