/*
 * Builds the two kinds of device selection and turns them into a comparison key, a display name
 * and JSON. The isLocal flag decides which members count, and the factories leave those of the
 * other kind unset. Reading JSON goes back through the same factories, so a loaded selection has
 * the same shape as a new one.
 */
#include "services/servers/device_project_selection.h"

namespace qen {

namespace {

// Keeps "absent" apart from "empty": no value becomes null, an empty string stays a string.
Json orNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

DeviceProjectSelection DeviceProjectSelection::local(std::optional<std::string> path, std::optional<std::string> md5) {
  DeviceProjectSelection selection;
  selection.isLocal = true;
  selection.localPath = std::move(path);
  selection.expectedMd5 = std::move(md5);
  return selection;
}

DeviceProjectSelection DeviceProjectSelection::server(std::optional<std::string> host,
                                                      std::optional<std::string> projectName,
                                                      std::optional<std::string> md5) {
  DeviceProjectSelection selection;
  selection.serverHost = std::move(host);
  selection.serverProjectName = std::move(projectName);
  selection.expectedMd5 = std::move(md5);
  return selection;
}

// The MD5 is left out, so a project keeps its key when its content changes: host "hall-pc" with
// project "hall.vesk" gives "server:hall-pc:hall.vesk" for any digest.
std::string DeviceProjectSelection::selectionKey() const {
  if (isLocal) return "local:" + localPath.value_or("");
  return "server:" + serverHost.value_or("") + ":" + serverProjectName.value_or("");
}

std::optional<std::string> DeviceProjectSelection::displayName() const {
  if (!isLocal) return serverProjectName;
  if (!localPath || localPath->empty()) return std::nullopt;
  // Accepts both kinds of separator, so "/data/hall.vesk" gives "hall.vesk". A path that ends in a
  // separator gives an empty name, which callers must expect.
  auto cut = localPath->find_last_of("/\\");
  return cut == std::string::npos ? *localPath : localPath->substr(cut + 1);
}

Json DeviceProjectSelection::toJson() const {
  Json json = Json::object();
  doc::set(json, "isLocal", isLocal);
  doc::set(json, "localPath", orNull(localPath));
  doc::set(json, "serverHost", orNull(serverHost));
  doc::set(json, "serverProjectName", orNull(serverProjectName));
  doc::set(json, "expectedMd5", orNull(expectedMd5));
  return json;
}

// Incomplete records are refused here, so callers may rely on a path, or on host and project,
// being there.
std::optional<DeviceProjectSelection> DeviceProjectSelection::fromJson(const Json& json) {
  if (doc::boolean(doc::member(json, "isLocal"))) {
    std::string path = doc::text(doc::member(json, "localPath"));
    if (path.empty()) return std::nullopt;
    return local(path);
  }
  std::string host = doc::text(doc::member(json, "serverHost"));
  std::string project = doc::text(doc::member(json, "serverProjectName"));
  if (host.empty() || project.empty()) return std::nullopt;
  return server(host, project, doc::textIfPresent(doc::member(json, "expectedMd5")));
}

}  // namespace qen
