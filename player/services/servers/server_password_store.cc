/*
 * Keeps one password per server host, in the desktop keyring through libsecret when that answers,
 * else in a private JSON file. lookup, save and forget turn to the keyring first and then to the
 * file, which is read afresh each time rather than cached. They share the _keyring state: the
 * first keyring error or time-out sets it to unavailable, and from then on this store uses the
 * file alone. Keyring trouble is thus logged and absorbed, while a failure to write the file is
 * thrown to the caller.
 */
#include "services/servers/server_password_store.h"

#include <glib.h>
#include <libsecret/secret.h>

#include <exception>

#include "core/awaitables.h"
#include "core/cancel_after.h"
#include "core/document.h"
#include "core/error.h"
#include "core/gio_error.h"
#include "core/glib_ptr.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"

namespace qen {

namespace {

// A keyring that takes longer than this (a locked one asking for its
// password, a hung daemon) counts as missing for the rest of the run.
constexpr unsigned keyringTimeoutMs = 3000;

// Static because the asynchronous calls are handed a pointer to it. Host is the sole attribute, so
// it alone tells one server's entry from another's; the entry with the null name ends the list.
const SecretSchema* passwordSchema() {
  static const SecretSchema schema = {
      "org.qen_r.player.ProjectServer",
      SECRET_SCHEMA_NONE,
      {{"host", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

struct SecretText {
  void operator()(gchar* p) const noexcept { secret_password_free(p); }  // wipes it first
};
using SecretTextPtr = std::unique_ptr<gchar, SecretText>;

// Keyring calls end in one of three ways: an answer, a GLib error, or the
// time limit. The last two both mean the keyring cannot be used.
template <class R>
struct KeyringAnswer {
  // Unset on failure. For a lookup R is itself optional, which gives three outcomes: unset for a
  // keyring that failed, set but holding nullopt for one that has no such password, and set with
  // text for a hit.
  std::optional<R> value;
  std::string failure;  // empty on success
};

}  // namespace

ServerPasswordStore& ServerPasswordStore::instance() {
  // The path is worked out on first use and then stays: a later change of the setting has no
  // effect on this instance.
  static ServerPasswordStore store(defaultFilePath(), true);
  return store;
}

std::string ServerPasswordStore::defaultFilePath() {
  // An empty setting counts as none and leads to the default under the user's data folder.
  if (auto configured = settings::text("server_passwords_file"); configured && !configured->empty())
    return paths::absoluteNormalized(*configured);
  GCharPtr path(g_build_filename(g_get_user_data_dir(), "qen-r-player", "server_passwords.json", nullptr));
  return path.get();
}

// Without the Secret Service the state starts as unavailable, so no keyring call is ever made and
// the file serves alone.
ServerPasswordStore::ServerPasswordStore(std::string filePath, bool useSecretService)
    : _filePath(std::move(filePath)), _keyring(useSecretService ? Keyring::untried : Keyring::unavailable) {}

// ---------------------------------------------------------------- interface

Task<std::optional<std::string>> ServerPasswordStore::lookup(std::string host) {
  if (_keyring != Keyring::unavailable) {
    auto found = co_await _keyringLookup(host);
    // A miss goes on to the file as well: a password saved in a run without a keyring is still
    // there. When both hold one, the keyring wins.
    if (found) co_return found;
  }
  auto passwords = _readFile();
  if (auto it = passwords.find(host); it != passwords.end()) co_return it->second;
  co_return std::nullopt;
}

Task<void> ServerPasswordStore::save(std::string host, std::string password) {
  if (_keyring != Keyring::unavailable) {
    // False means that _keyringSave has already marked the keyring unavailable; the password then
    // goes into the file below, so the caller's save still succeeds.
    bool kept = co_await _keyringSave(host, password);
    if (kept) {
      // One place per password: a copy left in the file would outlive a change.
      if (_fileHas(host)) {
        auto passwords = _readFile();
        passwords.erase(host);
        _writeFile(passwords);
      }
      co_return;
    }
  }
  auto passwords = _readFile();
  passwords[host] = password;
  _writeFile(passwords);
}

Task<void> ServerPasswordStore::forget(std::string host) {
  if (_keyring != Keyring::unavailable) co_await _keyringForget(host);
  // Done whatever the keyring said, since the file may hold a password from an earlier run. The
  // check spares a rewrite, and the creation of a file, when there is nothing to remove.
  if (_fileHas(host)) {
    auto passwords = _readFile();
    passwords.erase(host);
    _writeFile(passwords);
  }
}

// ---------------------------------------------------------------- Secret Service

void ServerPasswordStore::_keyringFailed(const std::string& what) {
  // Operations that were waiting at the same time may each fail; the first one switches the state
  // and logs, the others return here. A keyring that worked before is given up in the same way.
  if (_keyring == Keyring::unavailable) return;
  _keyring = Keyring::unavailable;
  log::line("[TCP client] no Secret Service (" + what + "); server passwords are kept in " + _filePath);
}

Task<std::optional<std::string>> ServerPasswordStore::_keyringLookup(const std::string& host) {
  // Declared outside the start function, because it must live through the wait and is asked
  // afterwards whether it fired. It is filled inside, where the cancellable first becomes
  // available.
  std::optional<CancelAfter> limit;
  // Points into the caller's string. That stays valid during the wait because lookup holds the
  // host by value and is itself suspended until this returns.
  const char* hostText = host.c_str();
  auto call = gioCall<KeyringAnswer<std::optional<std::string>>>(
      [&limit, hostText](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        limit.emplace(c, keyringTimeoutMs);
        secret_password_lookup(passwordSchema(), c, cb, d, "host", hostText, nullptr);
      },
      [](GObject*, GAsyncResult* result) {
        GError* error = nullptr;
        SecretTextPtr found(secret_password_lookup_finish(result, &error));
        KeyringAnswer<std::optional<std::string>> answer;
        if (error) {
          answer.failure = error->message;
          g_error_free(error);
        } else {
          // No error and no text means that the keyring answered but has no entry for the host.
          // This is a valid value, not a failure, and must not switch the keyring off.
          answer.value.emplace(found ? std::optional<std::string>(found.get()) : std::nullopt);
        }
        return answer;
      });
  auto answer = co_await call;
  if (!answer.failure.empty() || !answer.value) {
    // A time-out also arrives as an error, with a text about cancellation; the limit is asked
    // first so that the log names the real cause.
    _keyringFailed(limit && limit->fired() ? "no answer in time" : answer.failure);
    co_return std::nullopt;
  }
  _keyring = Keyring::working;
  co_return *answer.value;
}

Task<bool> ServerPasswordStore::_keyringSave(const std::string& host, const std::string& password) {
  std::optional<CancelAfter> limit;
  const std::string label = "Project server " + host;
  const char* hostText = host.c_str();
  const char* labelText = label.c_str();
  const char* secret = password.c_str();
  auto call = gioCall<KeyringAnswer<bool>>(
      [&limit, hostText, labelText, secret](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        limit.emplace(c, keyringTimeoutMs);
        // An entry with the same schema and host is replaced, so saving a changed password leaves
        // no second one behind. The label is what keyring managers show to the user and plays no
        // part in finding the entry.
        secret_password_store(passwordSchema(), SECRET_COLLECTION_DEFAULT, labelText, secret, c, cb, d, "host",
                              hostText, nullptr);
      },
      [](GObject*, GAsyncResult* result) {
        GError* error = nullptr;
        gboolean stored = secret_password_store_finish(result, &error);
        KeyringAnswer<bool> answer;
        if (error) {
          answer.failure = error->message;
          g_error_free(error);
        } else if (!stored) {
          // libsecret may report no success without giving an error; this text keeps the log line
          // from showing an empty reason.
          answer.failure = "password not stored";
        } else {
          answer.value = true;
        }
        return answer;
      });
  auto answer = co_await call;
  // Testing the value covers both failure branches above, as each leaves it unset.
  if (!answer.value) {
    _keyringFailed(limit && limit->fired() ? "no answer in time" : answer.failure);
    co_return false;
  }
  _keyring = Keyring::working;
  co_return true;
}

Task<void> ServerPasswordStore::_keyringForget(const std::string& host) {
  std::optional<CancelAfter> limit;
  const char* hostText = host.c_str();
  auto call = gioCall<KeyringAnswer<bool>>(
      [&limit, hostText](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        limit.emplace(c, keyringTimeoutMs);
        secret_password_clear(passwordSchema(), c, cb, d, "host", hostText, nullptr);
      },
      [](GObject*, GAsyncResult* result) {
        GError* error = nullptr;
        // The returned flag is ignored: false without an error means there was no entry to remove,
        // which is just what forget wants.
        secret_password_clear_finish(result, &error);
        KeyringAnswer<bool> answer;
        if (error) {
          answer.failure = error->message;
          g_error_free(error);
        } else {
          answer.value = true;
        }
        return answer;
      });
  auto answer = co_await call;
  if (!answer.value) {
    _keyringFailed(limit && limit->fired() ? "no answer in time" : answer.failure);
    co_return;
  }
  _keyring = Keyring::working;
}

// ---------------------------------------------------------------- the file

// A small JSON object {host: password}. An unreadable file counts as empty:
// the passwords fall back to the preset, and the next save writes a fresh one.
std::map<std::string, std::string> ServerPasswordStore::_readFile() const {
  std::map<std::string, std::string> passwords;
  gchar* contents = nullptr;
  gsize length = 0;
  // A missing file ends here without a log line, as it is normal before the first save to the
  // file.
  if (!g_file_get_contents(_filePath.c_str(), &contents, &length, nullptr)) return passwords;
  GCharPtr owned(contents);
  try {
    auto parsed = Json::parse(contents, contents + length);
    // Entries that are not text are skipped: {"a":"x","b":5} yields just a. As the map is later
    // written back whole, a save also drops the skipped ones.
    if (parsed.is_object()) {
      for (auto& [host, password] : parsed.items())
        if (password.is_string()) passwords[host] = password.get<std::string>();
    }
  } catch (const std::exception&) {
    // The text may hold passwords: never echo it.
    log::line("[TCP client] password file unreadable, ignored: " + _filePath);
  }
  return passwords;
}

// Replaces the whole file with the given map, so callers start from _readFile and change a single
// entry; passing one host alone would lose the others.
void ServerPasswordStore::_writeFile(const std::map<std::string, std::string>& passwords) const {
  GCharPtr folder(g_path_get_dirname(_filePath.c_str()));
  // The result is not looked at, since a folder that could not be made shows up as the write error
  // below. The mode applies to folders created here; an existing one keeps its own.
  g_mkdir_with_parents(folder.get(), 0700);
  Json object = Json::object();
  for (const auto& [host, password] : passwords) doc::set(object, host, password);
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default one
  // would throw.
  std::string data = object.dump(2, ' ', false, Json::error_handler_t::replace);
  GError* error = nullptr;
  // Written to a new file of mode 0600 that then replaces the old one: the
  // passwords are never readable by others, not even for a moment.
  if (!g_file_set_contents_full(_filePath.c_str(), data.data(), static_cast<gssize>(data.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw FileSystemError("Cannot save server passwords: " + message, _filePath);
  }
}

bool ServerPasswordStore::_fileHas(const std::string& host) const {
  // False for a missing file and, through _readFile, for an unreadable one, so clearing out an old
  // copy in save or forget never overwrites a file that could not be parsed.
  if (!paths::exists(_filePath)) return false;
  return _readFile().contains(host);
}

}  // namespace qen
