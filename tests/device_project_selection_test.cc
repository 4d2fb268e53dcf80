/*
 * Checks the value that names a device's chosen project, either a local path or a project on a
 * server, and how it is kept. Tables of cases cover the key and display name derived from it and
 * the reading of its JSON, including input that gives no selection. The last test takes the whole
 * path: a selection is saved as JSON text under one preferences key, loaded back, found in the
 * file on disk and cleared again.
 */
#include "services/servers/device_project_selection.h"

#include <gtest/gtest.h>

#include "core/preferences.h"
#include "services/servers/device_project_store.h"
#include "support/temp_dir.h"

namespace qen {
namespace {

using testing::TempDir;

struct DerivedCase {
  const char* name;
  DeviceProjectSelection selection;
  const char* key;
  std::optional<std::string> displayName;
};

class DeviceProjectSelectionDerived : public ::testing::TestWithParam<DerivedCase> {};

TEST_P(DeviceProjectSelectionDerived, KeyAndDisplayName) {
  const auto& c = GetParam();
  EXPECT_EQ(c.selection.selectionKey(), c.key);
  EXPECT_EQ(c.selection.displayName(), c.displayName);
}

// Missing parts become empty text while the separators stay, hence "local:" and "server::". The
// display name of a local project is what follows the last slash or backslash; with no name at all
// it is nullopt and not an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceProjectSelectionDerived,
    ::testing::Values(
        DerivedCase{"LocalPath", DeviceProjectSelection::local("/home/p/hall.vesk"), "local:/home/p/hall.vesk",
                    "hall.vesk"},
        DerivedCase{"LocalBackslashes", DeviceProjectSelection::local("C:\\p\\hall.oxel"), "local:C:\\p\\hall.oxel",
                    "hall.oxel"},
        DerivedCase{"LocalBareName", DeviceProjectSelection::local("hall.vesk"), "local:hall.vesk", "hall.vesk"},
        DerivedCase{"LocalEmpty", DeviceProjectSelection::local(""), "local:", std::nullopt},
        DerivedCase{"LocalNone", DeviceProjectSelection::local(std::nullopt), "local:", std::nullopt},
        DerivedCase{"Server", DeviceProjectSelection::server("10.0.0.5", "hall.vesk", "ab"),
                    "server:10.0.0.5:hall.vesk", "hall.vesk"},
        DerivedCase{"ServerMissingParts", DeviceProjectSelection::server(std::nullopt, std::nullopt), "server::",
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceProjectSelection, JsonWritesAllFiveMembers) {
  // Compared as text, which also fixes the member order. Members that do not apply are written as
  // null, and the case of the checksum is kept.
  EXPECT_EQ(DeviceProjectSelection::server("10.0.0.5", "hall.vesk", "AB").toJson().dump(),
            R"({"isLocal":false,"localPath":null,"serverHost":"10.0.0.5","serverProjectName":"hall.vesk",)"
            R"("expectedMd5":"AB"})");
  // The checksum of a local selection is written out, though fromJson ignores it when reading.
  EXPECT_EQ(DeviceProjectSelection::local("/p/a.vesk", "cd").toJson().dump(),
            R"({"isLocal":true,"localPath":"/p/a.vesk","serverHost":null,"serverProjectName":null,)"
            R"("expectedMd5":"cd"})");
}

struct ReadCase {
  const char* name;
  const char* json;
  std::optional<DeviceProjectSelection> expected;
};

class DeviceProjectSelectionRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DeviceProjectSelectionRead, FromJson) {
  EXPECT_EQ(DeviceProjectSelection::fromJson(Json::parse(GetParam().json)), GetParam().expected);
}

// Only the JSON value true makes a selection local. The text "true" is read as a server selection,
// finds no host and gives nothing, and a missing isLocal also means server. Numbers in server
// members are taken as text, so 5 becomes "5".
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceProjectSelectionRead,
    ::testing::Values(
        ReadCase{"LocalIgnoresItsMd5", R"({"isLocal":true,"localPath":"/p/a.vesk","expectedMd5":"x"})",
                 DeviceProjectSelection::local("/p/a.vesk")},
        ReadCase{"LocalWithoutPath", R"({"isLocal":true,"localPath":""})", std::nullopt},
        ReadCase{"OnlyTrueIsLocal", R"({"isLocal":"true","localPath":"/p/a.vesk"})", std::nullopt},
        ReadCase{"Server", R"({"isLocal":false,"serverHost":"h","serverProjectName":"p.vesk","expectedMd5":"AB"})",
                 DeviceProjectSelection::server("h", "p.vesk", "AB")},
        ReadCase{"ServerNullMd5", R"({"serverHost":"h","serverProjectName":"p.vesk","expectedMd5":null})",
                 DeviceProjectSelection::server("h", "p.vesk")},
        ReadCase{"ServerMembersAsText", R"({"serverHost":5,"serverProjectName":6,"expectedMd5":7})",
                 DeviceProjectSelection::server("5", "6", "7")},
        ReadCase{"ServerWithoutProject", R"({"serverHost":"h"})", std::nullopt},
        ReadCase{"Nothing", R"({})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceProjectStore, KeepsTheSelectionInThePreferences) {
  TempDir dir;
  Preferences prefs(dir / "prefs.json");
  EXPECT_EQ(DeviceProjectStore::load(prefs), std::nullopt);
  // Unreadable text, JSON of the wrong type and an incomplete selection all load as no selection,
  // without an exception.
  for (const char* unreadable : {"", "not json", "[1]", R"({"isLocal":true})"}) {
    prefs.setString(DeviceProjectStore::key, unreadable);
    EXPECT_EQ(DeviceProjectStore::load(prefs), std::nullopt) << unreadable;
  }
  auto selection = DeviceProjectSelection::server("10.0.0.5", "hall.vesk", "ab");
  DeviceProjectStore::save(selection, prefs);
  EXPECT_EQ(DeviceProjectStore::load(prefs), selection);
  // A second Preferences object reads the file afresh, so this shows that save() reached the disk
  // and not just the memory of `prefs`.
  EXPECT_EQ(Preferences(dir / "prefs.json").getString(DeviceProjectStore::key), selection.toJson().dump());
  DeviceProjectStore::clear(prefs);
  EXPECT_EQ(prefs.getString(DeviceProjectStore::key), std::nullopt);
}

}  // namespace
}  // namespace qen
