// The projects dialog against a real OpenSSH server (downloads) and the
// project-server tool (lists).
#include "screens/projects_dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/glib_ptr.h"
#include "core/one_shot.h"
#include "core/preferences.h"
#include "dialog_host.h"
#include "screens/server_connect_dialog.h"
#include "screens/start_screen.h"
#include "services/servers/device_project_store.h"
#include "services/platform/i18n.h"
#include "services/servers/project_server_registry.h"
#include "services/project/recent_project.h"
#include "services/servers/server_password_store.h"
#include "support/loopback_server.h"
#include "support/main_loop.h"
#include "support/scoped_env.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"
#include "widgets/server_tile.h"

#ifndef QEN_TEST_DATA_DIR
// Has to stand above the include that follows, or that header would not see the definition.
#define QEN_TEST_DATA_DIR QEN_SOURCE_DIR "/tests/data"
#endif
#include "support/project_server_process.h"

namespace qen {
namespace {

using testing::DialogHost;
using testing::ProjectServerProcess;
using testing::readFile;
using testing::runTask;
using testing::runUntil;
using testing::ScopedEnv;
using testing::SshdFixture;
using testing::TempDir;

// Begins with the ZIP signature but is no archive: the tests compare the bytes and their MD5 and
// do not open the file as a project. It holds no NUL, which md5Of depends on.
constexpr const char* hallBytes = "PK\x03\x04 hall as the server has it";

// The length -1 makes GLib hash up to the first NUL, so a text with a NUL inside would be hashed
// only in part. GLib allocates the result, which is handed to takeString.
std::string md5Of(const std::string& text) {
  return takeString(g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1));
}

// Each test prepares files or servers first, then calls open(), acts on the dialog's widgets and
// waits with runUntil for what the main loop brings. The dialog's result arrives in `answer`,
// which stays unset while the dialog is open.
class ProjectsDialogTest : public ::testing::Test {
 protected:
  // The members, the registry among them, are already built when this runs. The tests therefore
  // rely on the variables set here and in listFrom being read when they are needed, not when the
  // registry is constructed.
  void SetUp() override {
    I18n::initFromText(readFile(QEN_SOURCE_DIR "/assets/i18n/strings.json"), "en");
    g_mkdir_with_parents(uploads().c_str(), 0755);
    env.set("QEN_R_UPLOADS_DIR", uploads())
        .set("QEN_R_SFTP_KNOWN_HOSTS_FILE", home / "known_hosts")
        .set("QEN_R_SFTP_PORT", "1")
        .unset("QEN_R_PROJECT_SERVER_DEFAULT_PASSWORD");
  }
  // The loop runs once more after the dialog is released, so that callbacks still queued find the
  // host, the registry and the preferences alive.
  void TearDown() override {
    dialog.reset();
    DialogHost::settle();
  }

  std::string uploads() const { return home / "uploads"; }

  // The project-server tool listing `folder`, and the registry pointed at it.
  void listFrom(const std::string& folder) {
    // Comes before addServer in the tests, so that the new server is asked for its list on this
    // tool's port.
    listing = std::make_unique<ProjectServerProcess>(folder);
    env.set("QEN_R_PROJECT_SERVER_PORT", std::to_string(listing->port()));
  }
  // The test's SSH server, serving hall.vesk and listed by the tool.
  bool startSshd() {
    // On failure `sshd` stays set, because the skip message of the calling test reads the reason
    // from it. The SFTP port is replaced only once the server is known to be available.
    sshd = std::make_unique<SshdFixture>();
    if (!sshd->available()) return false;
    env.set("QEN_R_SFTP_PORT", std::to_string(sshd->port()));
    sshd->serve("hall.vesk", hallBytes);
    // The tool lists the very folder of the SSH server, so a project that is listed can also be
    // downloaded.
    listFrom(sshd->visuals());
    return true;
  }
  void addServer(const std::string& login, const std::string& password) {
    runTask(registry.addServer("127.0.0.1", login, password));
  }

  ProjectsDialog& open() {
    // The fixture keeps its own reference to the dialog, so tests can still read its counters and
    // texts after it has closed.
    dialog = std::make_shared<ProjectsDialog>(ProjectsDialog::Services{
        host.navigator.get(), &registry, &prefs, [this](const std::string& text) { host.note(text); }});
    answer = host.navigator->result(dialog->present());
    // Waits for the uploads folder to be read, so that localRow can look at once without waiting.
    // Files must therefore be written before open().
    EXPECT_TRUE(runUntil([&] { return !dialog->loadingLocal(); }));
    return *dialog;
  }
  // The tile's row of `project`, once the server lists it.
  GtkListBoxRow* serverRow(const std::string& project) {
    GtkListBoxRow* found = nullptr;
    // The tiles are walked anew on each poll, as the registry may change them in between. A server
    // row reads name, space, digest, hence the comparison of the beginning only: "hall.vesk"
    // matches "hall.vesk 5d41…". When time runs out the result is null, so callers assert on it.
    runUntil([&] {
      for (const auto& tile : dialog->tiles())
        for (GtkListBoxRow* row : tile->projectRows())
          if (testing::textOf(GTK_WIDGET(row)).rfind(project, 0) == 0) found = row;
      return found != nullptr;
    });
    return found;
  }
  GtkListBoxRow* localRow(const std::string& name) {
    // A local row shows the name alone, so the whole text is compared. Choosing a project makes
    // its row again, so a pointer from here must be fetched anew after a choice.
    for (GtkListBoxRow* row : dialog->localRows())
      if (testing::textOf(GTK_WIDGET(row)) == name) return row;
    return nullptr;
  }
  bool applyEnabled() { return gtk_widget_get_sensitive(dialog->applyButton()); }
  std::optional<DeviceProjectSelection> stored() { return DeviceProjectStore::load(prefs); }

  // The order matters, as members are destroyed from the last to the first: the dialog goes before
  // the host and the registry it points to, and the registry before the passwords and preferences
  // it was built with. `home` comes first because later members put their files in it.
  TempDir home;
  ScopedEnv env;
  TempDir served;  // what the project-server tool lists when no SSH server runs
  std::unique_ptr<SshdFixture> sshd;
  std::unique_ptr<ProjectServerProcess> listing;
  Preferences prefs{home / "prefs.json"};
  ServerPasswordStore passwords{home / "passwords.json", false};
  // The callback for a server's projects does nothing here; the dialog learns of changes by
  // listening to the registry itself.
  ProjectServerRegistry registry{prefs, passwords, [](const std::string&, std::vector<ServerProjectInfo>) {}};
  DialogHost host;
  std::shared_ptr<ProjectsDialog> dialog;
  OneShot<Navigator::Result> answer;
};

TEST_F(ProjectsDialogTest, AServerProjectIsDownloadedStoredAndItsPathReturned) {
  if (!startSshd()) GTEST_SKIP() << sshd->unavailableReason();
  addServer(SshdFixture::user, SshdFixture::password);
  open();
  EXPECT_FALSE(applyEnabled()) << "nothing chosen yet";
  GtkListBoxRow* row = serverRow("hall.vesk");
  ASSERT_TRUE(row);
  EXPECT_EQ(testing::textOf(GTK_WIDGET(row)), "hall.vesk " + md5Of(hallBytes));
  EXPECT_EQ(testing::iconOf(GTK_WIDGET(row)), "weather-overcast-symbolic");
  EXPECT_EQ(testing::labelText(dialog->tiles()[0]->statusLabel()), "Connected");
  EXPECT_TRUE(testing::hasClass(dialog->tiles()[0]->statusLabel(), "qen-ok"));

  testing::activateRow(row);
  ASSERT_TRUE(runUntil([&] { return applyEnabled(); }));
  EXPECT_EQ(dialog->selection(), DeviceProjectSelection::server("127.0.0.1", "hall.vesk", md5Of(hallBytes)));
  EXPECT_EQ(testing::labelText(dialog->selectedLine()), "Chosen for this device: hall.vesk");
  // Looked up again: the choice makes the row anew with its new icon, and the old pointer may
  // belong to a destroyed widget.
  row = serverRow("hall.vesk");
  EXPECT_EQ(testing::iconOf(GTK_WIDGET(row)), "object-select-symbolic");
  EXPECT_TRUE(testing::hasClass(GTK_WIDGET(row), "qen-selected"));
  // The dialog's selection and the stored choice are two things: activating a row changes the
  // first, applying writes the second.
  EXPECT_FALSE(stored()) << "nothing is stored before applying";

  gtk_button_clicked(GTK_BUTTON(dialog->applyButton()));
  // No main loop runs between the click and these checks, so the click handler itself must have
  // locked the buttons. That is what keeps a second click from starting a second download.
  EXPECT_TRUE(dialog->busy());
  EXPECT_FALSE(applyEnabled());
  EXPECT_FALSE(gtk_widget_get_sensitive(dialog->cancelButton()));
  EXPECT_EQ(dialog->statusText(), std::optional<std::string>("Downloading hall.vesk from 127.0.0.1…"));

  ASSERT_TRUE(runUntil([&] { return answer.isSet(); }, 30000)) << dialog->statusText().value_or("");
  const std::string path = uploads() + "/hall.vesk";
  // `answer` holds a Navigator::Result, itself optional: set with a path after applying, set but
  // empty after cancelling.
  EXPECT_EQ(*answer.value(), Navigator::Result(path));
  EXPECT_EQ(readFile(path), hallBytes);
  EXPECT_EQ(stored(), DeviceProjectSelection::server("127.0.0.1", "hall.vesk", md5Of(hallBytes)));
  EXPECT_EQ(host.navigator->topName(), "page");
}

TEST_F(ProjectsDialogTest, ADownloadFailureShowsTheServersMessageAsStatusAndNote) {
  if (!startSshd()) GTEST_SKIP() << sshd->unavailableReason();
  // The wrong password does not hinder the list, which comes from the tool without SSH. It first
  // matters when the download logs in.
  addServer(SshdFixture::user, "not the password");
  open();
  GtkListBoxRow* row = serverRow("hall.vesk");
  ASSERT_TRUE(row);
  testing::activateRow(row);
  ASSERT_TRUE(runUntil([&] { return applyEnabled(); }));
  gtk_button_clicked(GTK_BUTTON(dialog->applyButton()));
  ASSERT_TRUE(runUntil([&] { return !dialog->busy(); }, 30000));

  const std::string status = dialog->statusText().value_or("");
  // rfind with position 0 tests the beginning: the status names the server's address, then gives
  // its message. The checks after it hold the status text, its label and the toast to the same
  // words.
  EXPECT_EQ(status.rfind("127.0.0.1: ", 0), 0u) << status;
  EXPECT_NE(status.find("Access denied"), std::string::npos) << status;
  EXPECT_EQ(testing::labelText(dialog->statusLabel()), status);
  EXPECT_TRUE(host.toast->shown());
  EXPECT_EQ(host.toast->text(), status);
  EXPECT_FALSE(answer.isSet()) << "the dialog stays open";
  EXPECT_TRUE(applyEnabled()) << "the choice can be applied again";
  EXPECT_FALSE(stored());
  // A failed download must not leave an empty or partial file, which the uploads folder would then
  // offer as a local project.
  EXPECT_FALSE(g_file_test((uploads() + "/hall.vesk").c_str(), G_FILE_TEST_EXISTS));
}

// The dialog does not look at the link: a project still listed by a server
// whose list tool has gone is downloaded all the same.
TEST_F(ProjectsDialogTest, AProjectOfAServerThatLostItsLinkIsStillDownloaded) {
  if (!startSshd()) GTEST_SKIP() << sshd->unavailableReason();
  addServer(SshdFixture::user, SshdFixture::password);
  open();
  ASSERT_TRUE(serverRow("hall.vesk"));
  // Only the list tool stops; the SSH server runs on, so the download still has a source.
  listing->stop();
  ASSERT_TRUE(runUntil([&] {
    return !dialog->tiles().empty() && testing::labelText(dialog->tiles()[0]->statusLabel()) != "Connected";
  }));
  EXPECT_TRUE(testing::hasClass(dialog->tiles()[0]->statusLabel(), "qen-warn"));
  // The row is still found after the link has dropped: the tile keeps the last list it received.
  testing::activateRow(serverRow("hall.vesk"));
  ASSERT_TRUE(runUntil([&] { return applyEnabled(); }));
  gtk_button_clicked(GTK_BUTTON(dialog->applyButton()));
  ASSERT_TRUE(runUntil([&] { return answer.isSet(); }, 30000)) << dialog->statusText().value_or("");
  EXPECT_EQ(*answer.value(), Navigator::Result(uploads() + "/hall.vesk"));
}

TEST_F(ProjectsDialogTest, ALocalChoiceIsStoredAndItsPathReturned) {
  std::string hall = uploads() + "/hall.vesk";
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // dialog reads the folder.
  std::ofstream(hall) << "hall";
  open();
  ASSERT_EQ(dialog->localRows().size(), 1u);
  GtkListBoxRow* row = localRow("hall.vesk");
  ASSERT_TRUE(row);
  EXPECT_EQ(testing::iconOf(GTK_WIDGET(row)), "package-x-generic-symbolic");
  testing::activateRow(row);
  ASSERT_TRUE(runUntil([&] { return applyEnabled(); }));
  EXPECT_EQ(dialog->selection(), DeviceProjectSelection::local(hall));
  EXPECT_EQ(testing::iconOf(GTK_WIDGET(localRow("hall.vesk"))), "object-select-symbolic");
  gtk_button_clicked(GTK_BUTTON(dialog->applyButton()));
  // Asserted without running the loop: a local choice needs no download, so the click itself
  // stores it and closes the dialog.
  ASSERT_TRUE(answer.isSet());
  EXPECT_EQ(*answer.value(), Navigator::Result(hall));
  EXPECT_EQ(stored(), DeviceProjectSelection::local(hall));
}

TEST_F(ProjectsDialogTest, ALocalChoiceWhoseFileIsGoneFailsWithAStatusAndNote) {
  std::string hall = uploads() + "/hall.vesk";
  std::ofstream(hall) << "hall";
  open();
  testing::activateRow(localRow("hall.vesk"));
  // The choice is made while the file exists and the file is removed only afterwards, so its
  // absence has to be noticed by applying, not by listing.
  ASSERT_TRUE(runUntil([&] { return applyEnabled(); }));
  ::unlink(hall.c_str());
  gtk_button_clicked(GTK_BUTTON(dialog->applyButton()));
  ASSERT_TRUE(runUntil([&] { return !dialog->busy(); }));
  EXPECT_EQ(dialog->statusText(), std::optional<std::string>("The project file is no longer there."));
  EXPECT_EQ(host.toast->text(), "The project file is no longer there.");
  EXPECT_FALSE(answer.isSet());
  EXPECT_FALSE(stored());
}

// Deleting the file that is the device's stored choice forgets the choice
// first, so that it is forgotten even when the file cannot be deleted.
class DeleteChosenFile : public ProjectsDialogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeleteChosenFile, ForgetsTheStoredChoiceWhetherOrNotTheDeleteWorks) {
  const bool vanishesFirst = GetParam();
  std::string a = uploads() + "/a.vesk";
  std::string b = uploads() + "/b.vesk";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  // The choice and the recent project both name a.vesk and are saved before open(), so that the
  // dialog finds the choice when it loads. The two records part ways below: the choice is dropped
  // in both cases, the recent project only when the file was really deleted.
  DeviceProjectStore::save(DeviceProjectSelection::local(a), prefs);
  RecentProject::save(a, prefs);
  open();
  ASSERT_TRUE(runUntil([&] { return dialog->selection().has_value(); }));
  EXPECT_EQ(dialog->selection(), DeviceProjectSelection::local(a));
  EXPECT_TRUE(applyEnabled());
  ASSERT_EQ(dialog->localRows().size(), 2u);

  if (vanishesFirst) ::unlink(a.c_str());  // the deletion will find nothing
  gtk_button_clicked(GTK_BUTTON(dialog->deleteButtonOf(localRow("a.vesk"))));
  // Checked right after the click, before the loop can report how the deletion went, so the choice
  // must be forgotten by then.
  EXPECT_FALSE(stored());
  EXPECT_FALSE(dialog->selection());
  if (vanishesFirst) {
    ASSERT_TRUE(runUntil([&] { return host.toast->shown(); }));
    EXPECT_EQ(host.toast->text(), "The project could not be deleted.");
    EXPECT_EQ(prefs.getString(RecentProject::preferenceKey), std::optional<std::string>(a))
        << "the recent project stays when nothing was deleted";
  } else {
    // The list shrinks once the deletion has finished; the file and the recent project are looked
    // at only after that.
    ASSERT_TRUE(runUntil([&] { return dialog->localRows().size() == 1u; }));
    EXPECT_TRUE(localRow("b.vesk"));
    EXPECT_FALSE(g_file_test(a.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_FALSE(prefs.getString(RecentProject::preferenceKey).has_value());
    EXPECT_FALSE(host.toast->shown());
  }
  EXPECT_FALSE(applyEnabled());
}

// The parameter is `vanishesFirst`: false gives the case FileDeleted, true the case
// FileAlreadyGone.
INSTANTIATE_TEST_SUITE_P(ProjectsDialogDelete, DeleteChosenFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FileAlreadyGone" : "FileDeleted"; });

// Nothing is downloaded here, so the list tool on a plain folder is enough and no SSH server is
// needed.
TEST_F(ProjectsDialogTest, RemovingTheChosenProjectsServerLeavesApplyDisabled) {
  served.write("hall.vesk", "hall");
  listFrom(served.path());
  addServer("root", "pw");
  // A project other than the one chosen below, with no digest known. It lets the test tell the
  // unsaved choice, which goes with its server, from the stored one, which stays.
  const auto storedChoice = DeviceProjectSelection::server("127.0.0.1", "old.vesk", std::nullopt);
  DeviceProjectStore::save(storedChoice, prefs);
  open();
  GtkListBoxRow* row = serverRow("hall.vesk");
  ASSERT_TRUE(row);
  testing::activateRow(row);
  ASSERT_TRUE(runUntil([&] { return applyEnabled(); }));

  gtk_button_clicked(GTK_BUTTON(dialog->tiles()[0]->removeButton()));
  // The selection is dropped within the click, while the tile disappears only when the loop has
  // run.
  EXPECT_FALSE(dialog->selection());
  ASSERT_TRUE(runUntil([&] { return dialog->tiles().empty(); }));
  EXPECT_FALSE(applyEnabled());
  EXPECT_TRUE(registry.servers().empty());
  EXPECT_EQ(stored(), storedChoice) << "the stored choice stays";
  // The line may be missing altogether or exist and be hidden; either way nothing is shown as
  // chosen.
  EXPECT_FALSE(dialog->selectedLine() && gtk_widget_get_visible(dialog->selectedLine()));
}

TEST_F(ProjectsDialogTest, ServerChangesWhileOpenRedrawTheTiles) {
  served.write("hall.vesk", "hall");
  listFrom(served.path());
  open();
  // The notice of the first load is waited for, so that the tile seen later can only come from the
  // server added below.
  ASSERT_TRUE(runUntil([&] { return dialog->registryChanges() > 0; }));  // the registry's load
  EXPECT_TRUE(dialog->tiles().empty());

  // Added behind the dialog's back: the tile comes, then its list.
  runTask(registry.addServer("127.0.0.1", "root", "pw"));
  ASSERT_TRUE(runUntil([&] { return dialog->tiles().size() == 1u; }));
  EXPECT_EQ(dialog->tiles()[0]->model().host, "127.0.0.1");
  ASSERT_TRUE(serverRow("hall.vesk"));

  // A new file on the server reaches the tile by itself.
  served.write("zone.oxel", "zone");
  ASSERT_TRUE(serverRow("zone.oxel"));

  // The server going away shows in the status line, in orange.
  listing->stop();
  ASSERT_TRUE(runUntil([&] {
    return !dialog->tiles().empty() &&
           testing::labelText(dialog->tiles()[0]->statusLabel()) != "Connected";
  }));
  EXPECT_TRUE(testing::hasClass(dialog->tiles()[0]->statusLabel(), "qen-warn"));

  // Removal goes through the registry too, not through the tile's button, so the dialog has to
  // hear of it as a listener.
  runTask(registry.removeServer("127.0.0.1"));
  ASSERT_TRUE(runUntil([&] { return dialog->tiles().empty(); }));
}

TEST_F(ProjectsDialogTest, TheConnectButtonAddsAServerThroughItsDialog) {
  served.write("hall.vesk", "hall");
  listFrom(served.path());
  open();
  gtk_button_clicked(GTK_BUTTON(dialog->connectButton()));
  ASSERT_TRUE(runUntil([&] { return dialog->connectDialog() != nullptr; }));
  ServerConnectDialog* connect = dialog->connectDialog();
  // The connect dialog lies above the projects dialog on the same navigator; its OK button brings
  // "projects" back to the top at once.
  EXPECT_EQ(host.navigator->topName(), "server-connect");
  gtk_entry_set_text(connect->ipEntry(), "127.0.0.1");
  gtk_button_clicked(GTK_BUTTON(connect->okButton()));
  EXPECT_EQ(host.navigator->topName(), "projects");
  ASSERT_TRUE(serverRow("hall.vesk"));
  // Only the address was typed, so "root" is the login the connect dialog supplies by default.
  EXPECT_EQ(registry.configFor("127.0.0.1")->login, "root");
}

TEST_F(ProjectsDialogTest, ClosingStopsListeningToTheRegistry) {
  open();
  // A first change must have been heard, otherwise an unchanged count at the end would also fit a
  // dialog that had never listened.
  ASSERT_TRUE(runUntil([&] { return dialog->registryChanges() > 0; }));
  gtk_button_clicked(GTK_BUTTON(dialog->cancelButton()));
  ASSERT_TRUE(answer.isSet());
  EXPECT_FALSE(answer.value()->has_value());
  const unsigned heard = dialog->registryChanges();
  // This address was not added to the registry, yet the removal notifies, which is all the test
  // needs. The dialog is still alive through the fixture's pointer, so silence means it
  // unsubscribed, not that it was destroyed.
  runTask(registry.removeServer("10.0.0.9"));  // tells the listeners
  DialogHost::settle();
  EXPECT_EQ(dialog->registryChanges(), heard);
}

// The start screen's projects button opens the dialog; the path chosen there
// closes the start screen with it, for the application to open.
TEST_F(ProjectsDialogTest, TheStartScreenPassesTheChosenPathOn) {
  std::string hall = uploads() + "/hall.vesk";
  std::ofstream(hall) << "hall";
  PlayerStartScreen::Services services;
  services.navigator = host.navigator.get();
  services.showProjects = [this] {
    return ProjectsDialog::show(ProjectsDialog::Services{host.navigator.get(), &registry, &prefs,
                                                         [this](const std::string& text) { host.note(text); }});
  };
  // Optional twice over: the outer one tells whether the start screen has closed, the inner one
  // whether it closed with a path.
  std::optional<Navigator::Result> closedWith;
  auto start = std::make_shared<PlayerStartScreen>(false, false, std::move(services),
                                                   [&](Navigator::Result result) { closedWith = result; });
  // The route gets `start` as its owner as well, tying the screen's C++ object to its widgets on
  // the navigator.
  host.navigator->push(start->widget(), {.name = "start", .opaque = true, .owner = start});
  GtkWidget* projects = start->part(PlayerStartScreen::Part::projects);
  ASSERT_TRUE(gtk_widget_get_sensitive(projects));
  gtk_button_clicked(GTK_BUTTON(projects));
  ASSERT_TRUE(runUntil([&] { return host.navigator->topName() == "projects"; }));
  // Find the dialog's parts through the route on top: its local row and apply button.
  GtkListBoxRow* row = nullptr;
  GtkWidget* apply = nullptr;
  // A std::function, because the lambda has to call itself. This dialog is made inside
  // ProjectsDialog::show, so the fixture's `dialog` is null and its helpers cannot be used.
  std::function<void(GtkWidget*)> scan = [&](GtkWidget* w) {
    if (GTK_IS_LIST_BOX_ROW(w) && testing::textOf(w) == "hall.vesk") row = GTK_LIST_BOX_ROW(w);
    if (GTK_IS_BUTTON(w) && testing::textOf(w) == "Use on this device") apply = w;
    if (GTK_IS_CONTAINER(w)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* c = children; c; c = c->next) scan(GTK_WIDGET(c->data));
      g_list_free(children);
    }
  };
  ASSERT_TRUE(runUntil([&] {
    // Cleared before each scan, so that a row destroyed since the last poll is not taken for a
    // find.
    row = nullptr;
    scan(host.navigator->widget());
    return row && apply;
  }));
  testing::activateRow(row);
  ASSERT_TRUE(runUntil([&] { return gtk_widget_get_sensitive(apply); }));
  gtk_button_clicked(GTK_BUTTON(apply));
  ASSERT_TRUE(runUntil([&] { return closedWith.has_value(); }));
  EXPECT_EQ(*closedWith, Navigator::Result(hall));
  // The callback here only records the result, so the start screen's own route is still on the
  // navigator.
  EXPECT_EQ(host.navigator->topName(), "start");
}

// ---------------------------------------------------------------- long lists

constexpr size_t kManyEntries = 10000;

// Five digits with leading zeros make the order of names the order of numbers for all the entries
// used here: numbered("p", 42, ".vesk") gives "p00042.vesk", which sorts before "p00100.vesk". A
// text over 63 characters would be cut.
std::string numbered(const char* prefix, size_t index, const char* suffix) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%05zu%s", prefix, index, suffix);
  return text;
}

// A project list as a project server sends it: p00000.vesk ... with digests,
// some of them replaced.
std::string projectsMessage(size_t count, const std::map<size_t, std::string>& replaced = {}) {
  // One line of JSON, closed by the newline. An entry's digest is the MD5 of its index written in
  // decimal, unless `replaced` has one for it. The same arguments thus give the same message, and
  // two messages differ only in the replaced entries.
  std::string message = R"({"type":"projects","projects":[)";
  for (size_t i = 0; i < count; ++i) {
    auto other = replaced.find(i);
    const std::string md5 = other != replaced.end() ? other->second : md5Of(std::to_string(i));
    message += (i ? "," : "") + std::string(R"({"project":")") + numbered("p", i, ".vesk") + R"(","md5":")" + md5 +
               R"("})";
  }
  return message + "]}\n";
}

// The row of entry `index`, when it exists.
GtkListBoxRow* rowOf(const ServerTile& tile, size_t index) {
  // Null is an ordinary answer here: an entry out of sight has no row.
  for (GtkListBoxRow* row : tile.projectRows())
    if (tile.indexOf(row) == index) return row;
  return nullptr;
}

// Whether the whole row lies within what the dialog's scrolled window shows.
bool inSight(GtkListBoxRow* row, GtkScrolledWindow* scroller) {
  // (x, y) becomes the row's top left corner as seen from the scrolled window. With a window 400
  // high and a row 30 high, y from 0 to 370 counts as in sight; 371 would cut the row's lower
  // edge.
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(row), GTK_WIDGET(scroller), 0, 0, &x, &y)) return false;
  return y >= 0 && y + gtk_widget_get_allocated_height(GTK_WIDGET(row)) <=
                       gtk_widget_get_allocated_height(GTK_WIDGET(scroller));
}

// A server listing ten thousand projects: the dialog makes rows only for
// what can be seen, and every later change makes only the rows it changed.
// (A benchmark feeds the dialog the same way: a peer on the project-server
// port and the registry.)
TEST_F(ProjectsDialogTest, TenThousandListedProjectsOpenAndChangeOnlyTheirRows) {
  testing::LoopbackServer server;
  // Set before the server is added, so that the registry connects to this peer instead of the list
  // tool.
  env.set("QEN_R_PROJECT_SERVER_PORT", std::to_string(server.port()));
  addServer("root", "pw");
  ASSERT_TRUE(runUntil([&] { return !server.lines().empty(); }));  // the list was asked for
  server.send(projectsMessage(kManyEntries));
  open();
  ASSERT_TRUE(runUntil([&] {
    return dialog->tiles().size() == 1u && dialog->tiles()[0]->model().projects.size() == kManyEntries;
  }, 30000));
  // The reference is used to the end of the test, which requires that later lists update this tile
  // and do not replace it.
  const ServerTile& tile = *dialog->tiles()[0];
  DialogHost::settle();
  auto rows = tile.projectRows();
  ASSERT_FALSE(rows.empty());
  // projectRows() counts the rows that exist now, rowsBuilt() those made so far, including any
  // made again. Both limits lie far below the 10000 entries, so a row for each entry would fail
  // them.
  EXPECT_LT(rows.size(), 100u);
  EXPECT_LT(tile.rowsBuilt(), 200u);
  EXPECT_EQ(testing::textOf(GTK_WIDGET(rows[0])), "p00000.vesk " + md5Of("0"));
  EXPECT_TRUE(inSight(rows[0], dialog->scroller()));

  // A digest far out of sight changes: no row is made.
  const std::string last(32, 'e'), near(32, 'a');
  // The base for the counts below: still `built` after a change out of sight, one more after a
  // change in sight, two more after a choice.
  uint64_t built = tile.rowsBuilt();
  server.send(projectsMessage(kManyEntries, {{kManyEntries - 1, last}}));
  ASSERT_TRUE(runUntil([&] { return tile.model().projects.back().md5 == last; }));
  DialogHost::settle();
  EXPECT_EQ(tile.rowsBuilt(), built);

  // A digest in sight changes: that row alone is made again.
  server.send(projectsMessage(kManyEntries, {{kManyEntries - 1, last}, {2, near}}));
  // The message before it repeats the replaced last digest. Without that, entry 9999 would fall
  // back to its computed digest and the list would differ in two places.
  ASSERT_TRUE(runUntil([&] { return tile.model().projects[2].md5 == near; }));
  DialogHost::settle();
  EXPECT_EQ(tile.rowsBuilt(), built + 1);
  ASSERT_TRUE(rowOf(tile, 2));
  EXPECT_EQ(testing::textOf(GTK_WIDGET(rowOf(tile, 2))), "p00002.vesk " + near);

  // Choosing a project: its row alone changes its look.
  testing::activateRow(rowOf(tile, 3));
  ASSERT_TRUE(runUntil([&] { return applyEnabled(); }));
  DialogHost::settle();
  EXPECT_EQ(tile.rowsBuilt(), built + 2);
  EXPECT_EQ(testing::iconOf(GTK_WIDGET(rowOf(tile, 3))), "object-select-symbolic");
  EXPECT_TRUE(testing::hasClass(GTK_WIDGET(rowOf(tile, 3)), "qen-selected"));

  // The link drops: the status line changes, no row.
  server.closeConnections();
  ASSERT_TRUE(runUntil([&] { return testing::labelText(tile.statusLabel()) != "Connected"; }));
  DialogHost::settle();
  EXPECT_EQ(tile.rowsBuilt(), built + 2);
  EXPECT_TRUE(testing::hasClass(tile.statusLabel(), "qen-warn"));

  // Scrolled to the end: the last rows exist, with what was changed there,
  // and the last one is where it is seen.
  GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(dialog->scroller());
  // The upper bound lies beyond the largest value that can be scrolled to; GTK limits the value to
  // upper less the page size, which is the very end.
  gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll));
  DialogHost::settle();
  rows = tile.projectRows();
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.size(), 100u);
  EXPECT_EQ(tile.indexOf(rows.back()), kManyEntries - 1);
  // The suffix carries the space between name and digest, giving "p09999.vesk " and then the
  // digest that was changed while this row did not exist.
  EXPECT_EQ(testing::textOf(GTK_WIDGET(rows.back())), numbered("p", kManyEntries - 1, ".vesk ") + last);
  EXPECT_TRUE(inSight(rows.back(), dialog->scroller()));
  // The first row was dropped on the way down, so scrolling does not pile up rows.
  EXPECT_FALSE(rowOf(tile, 0));
}

TEST_F(ProjectsDialogTest, TenThousandLocalProjectsOpenAndChangeOnlyTheirRows) {
  for (size_t i = 0; i < kManyEntries; ++i) std::ofstream(uploads() + "/" + numbered("l", i, ".vesk")) << "x";
  open();
  DialogHost::settle();
  auto rows = dialog->localRows();
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.size(), 100u);
  EXPECT_LT(dialog->localRowsBuilt(), 200u);
  EXPECT_EQ(dialog->localProjects().size(), kManyEntries);

  // Choosing one row, then another: the rows of the old and the new choice
  // alone are made again.
  const uint64_t built = dialog->localRowsBuilt();
  // The texts are copied now because the choices below make these rows again, after which the
  // pointers in `rows` must not be used.
  const std::string first = testing::textOf(GTK_WIDGET(rows[1])), second = testing::textOf(GTK_WIDGET(rows[4]));
  testing::activateRow(rows[1]);
  ASSERT_TRUE(runUntil([&] { return applyEnabled(); }));
  DialogHost::settle();
  // Nothing was chosen before, so only the newly chosen row changes its look.
  EXPECT_EQ(dialog->localRowsBuilt(), built + 1);
  EXPECT_EQ(testing::iconOf(GTK_WIDGET(localRow(first))), "object-select-symbolic");
  testing::activateRow(localRow(second));
  // The apply button is already enabled by the first choice and would end the wait at once, so the
  // selection itself is waited for.
  ASSERT_TRUE(runUntil([&] { return dialog->selection() == DeviceProjectSelection::local(uploads() + "/" + second); }));
  DialogHost::settle();
  // One row for the first choice and two for the second, where the old row loses its mark and the
  // new one gains it: 1 + 2 = 3.
  EXPECT_EQ(dialog->localRowsBuilt(), built + 3);
  EXPECT_EQ(testing::iconOf(GTK_WIDGET(localRow(first))), "package-x-generic-symbolic");
  EXPECT_EQ(testing::iconOf(GTK_WIDGET(localRow(second))), "object-select-symbolic");
}

}  // namespace
}  // namespace qen
