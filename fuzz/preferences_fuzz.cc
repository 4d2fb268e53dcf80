// The preferences file as the player reads it at start, then the device's
// project selection stored in it; the input is also read directly as the
// stored selection text. A selection that reads must have what it needs.
// The input is also a file name of any bytes (a Cyrillic name in a Windows
// code page, say): its stored form must be UTF-8 text that reads back byte
// for byte, also from a store file holding it.

#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/document.h"
#include "core/preferences.h"
#include "fuzz_support.h"
#include "services/servers/device_project_selection.h"
#include "services/servers/device_project_store.h"

using namespace qen;

namespace {

void use(const std::optional<DeviceProjectSelection>& selection) {
  if (!selection) return;
  if (selection->isLocal && (!selection->localPath || selection->localPath->empty()))
    fuzz::fail("local selection without a path");
  if (!selection->isLocal && (!selection->serverHost || !selection->serverProjectName))
    fuzz::fail("server selection without host or project");
  (void)selection->selectionKey();
  (void)selection->displayName();
  // Stored again the way the store writes it, and read back to the same choice.
  std::string stored = selection->toJson().dump(-1, ' ', false, Json::error_handler_t::replace);
  // (Escapes can make the text longer than the store reads; inputs are shorter.)
  if (stored.size() > 16384) return;
  if (!DeviceProjectStore::parse(stored)) fuzz::fail("a stored selection does not read back: " + stored);
}

void storeAsPath(const uint8_t* data, size_t size) {
  const std::string path = "/uploads/" + std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 255));
  auto text = Preferences::textOfPath(path);
  if (path.find('\0') != std::string::npos) {
    if (text) fuzz::fail("a path with a NUL byte was taken");
    return;
  }
  if (!text) fuzz::fail("a path was refused");
  if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
    fuzz::fail("a path is stored as text that is not UTF-8");
  if (Preferences::pathOfText(*text) != path) fuzz::fail("a stored path does not read back: " + *text);

  // The store's file as the store writes it (written here without the
  // store's sync, which would slow every run down to the disk's pace).
  static const std::string file = fuzz::scratchFolder() + "/paths.json";
  const std::string stored = Json{{"last_project_path", *text}}.dump(2);
  fuzz::writeFile(file, reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
  if (Preferences(file).getPath("last_project_path") != path) fuzz::fail("a path does not read back from the file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::isolateProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = fuzz::scratchFolder() + "/preferences.json";
  fuzz::writeFile(file, data, size);
  Preferences preferences(file);
  for (const char* key : {DeviceProjectStore::key, "last_project", "uploads_dir", "ftp_port"})
    (void)preferences.getString(key);
  use(DeviceProjectStore::load(preferences));
  use(DeviceProjectStore::parse(std::string(reinterpret_cast<const char*>(data), size)));
  storeAsPath(data, size);
  return 0;
}
