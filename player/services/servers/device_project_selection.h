#pragma once

#include <optional>
#include <string>

#include "core/document.h"

namespace qen {

// The project chosen for the device: a local file, or a named project on a
// saved project server, with the MD5 that the device's copy is known to have.
struct DeviceProjectSelection {
  bool isLocal = false;
  std::optional<std::string> localPath;
  std::optional<std::string> serverHost;
  std::optional<std::string> serverProjectName;
  std::optional<std::string> expectedMd5;

  static DeviceProjectSelection local(std::optional<std::string> path, std::optional<std::string> md5 = std::nullopt);
  static DeviceProjectSelection server(std::optional<std::string> host, std::optional<std::string> projectName,
                                       std::optional<std::string> md5 = std::nullopt);

  // "local:<path>" or "server:<host>:<project>": equal keys, same choice.
  std::string selectionKey() const;
  // The project name, or the last part of the local path; none without one.
  std::optional<std::string> displayName() const;

  // All five members, absent values as null.
  Json toJson() const;
  // None unless a local selection has a path, or a server selection both a
  // host and a project name. A local selection's expected MD5 is not read.
  static std::optional<DeviceProjectSelection> fromJson(const Json& json);

  bool operator==(const DeviceProjectSelection&) const = default;
};

}  // namespace qen
