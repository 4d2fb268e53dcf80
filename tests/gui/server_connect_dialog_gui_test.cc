// The dialog that adds a project server, against the project-server tool.
#include "screens/server_connect_dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/glib_ptr.h"
#include "core/one_shot.h"
#include "core/paths.h"
#include "core/preferences.h"
#include "dialog_host.h"
#include "services/platform/i18n.h"
#include "services/servers/project_server_registry.h"
#include "services/servers/server_password_store.h"
#include "support/stderr_log.h"
#include "support/main_loop.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#ifndef QEN_TEST_DATA_DIR
// Neighbouring string literals are joined, so QEN_SOURCE_DIR has to be a quoted string. The
// fallback comes before the include below so that the header sees the macro either way.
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
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// The length -1 makes GLib read up to the first zero byte, so this suits plain text only. GLib
// allocates the result, which goes straight to takeString.
std::string md5Of(const std::string& text) {
  return takeString(g_compute_checksum_for_string(G_CHECKSUM_MD5, text.c_str(), -1));
}

// Runs the dialog against a real server process that lists a temporary folder, while preferences
// and passwords live in a second one. Tests open the dialog with open(), act on its widgets and
// turn the main loop with runUntil until the expected state comes. Members are built in
// declaration order and destroyed in reverse, so what another member is built from has to stand
// above it.
class ServerConnect : public ::testing::Test {
 protected:
  // English is loaded because the tests compare with literal texts such as "Connected". The port
  // variable carries the number the listing process has; the password variable is unset so that a
  // value from the surrounding environment cannot change the default the field starts with.
  void SetUp() override {
    I18n::initFromText(readFile(QEN_SOURCE_DIR "/assets/i18n/strings.json"), "en");
    served.write("hall.vesk", "hall");
    served.write("notes.txt", "not a project");
    env.set("QEN_R_PROJECT_SERVER_PORT", std::to_string(listing.port()))
        .unset("QEN_R_PROJECT_SERVER_DEFAULT_PASSWORD");
  }

  // The route id exists only after present(), so the answer is fetched last. Both stay in the
  // fixture, where a test can still read the answer after the dialog has closed.
  std::shared_ptr<ServerConnectDialog> open() {
    auto dialog = std::make_shared<ServerConnectDialog>(
        ServerConnectDialog::Services{host.navigator.get(), &registry, &prefs});
    route = dialog->present();
    answer = host.navigator->result(route);
    return dialog;
  }
  std::string status(ServerConnectDialog& dialog) { return testing::labelText(dialog.statusLabel()); }
  bool statusShown(ServerConnectDialog& dialog) { return gtk_widget_get_visible(dialog.statusLabel()); }

  TempDir home;
  TempDir served;
  // Built from the path of `served`, so it has to follow that member; the process object is then
  // also destroyed before its folder.
  ProjectServerProcess listing{served.path()};
  ScopedEnv env;
  Preferences prefs{home / "prefs.json"};
  ServerPasswordStore passwords{home / "passwords.json", false};
  // The callback does nothing: these tests read the project list from the dialog.
  ProjectServerRegistry registry{prefs, passwords, [](const std::string&, std::vector<ServerProjectInfo>) {}};
  DialogHost host;
  Navigator::RouteId route = 0;
  OneShot<Navigator::Result> answer;
};

TEST_F(ServerConnect, FieldsStartWithTheDefaultsAndThePasswordHidden) {
  auto dialog = open();
  EXPECT_STREQ(gtk_entry_get_text(dialog->ipEntry()), "");
  EXPECT_STREQ(gtk_entry_get_text(dialog->loginEntry()), "root");
  EXPECT_STREQ(gtk_entry_get_text(dialog->passwordEntry()), "mizdoruk");
  EXPECT_FALSE(gtk_entry_get_visibility(dialog->passwordEntry()));
  // U+2022 is the round bullet.
  EXPECT_EQ(gtk_entry_get_invisible_char(dialog->passwordEntry()), gunichar(0x2022));
  EXPECT_FALSE(gtk_widget_get_sensitive(dialog->okButton())) << "no address yet";
  EXPECT_FALSE(statusShown(*dialog));
  EXPECT_EQ(host.navigator->topName(), "server-connect");

  gtk_button_clicked(GTK_BUTTON(dialog->cancelButton()));
  EXPECT_TRUE(dialog->closed());
  EXPECT_EQ(host.navigator->topName(), "page");
  ASSERT_TRUE(answer.isSet());
  // The answer has arrived but holds no value, which tells a cancel from a save, where it holds
  // savedResult.
  EXPECT_FALSE(answer.value()->has_value());
  EXPECT_TRUE(registry.servers().empty());
}

// The stored address is tried at once, and once more after the quiet time
// that its filling-in started, with the same client connecting anew.
TEST_F(ServerConnect, TheLastAddressIsQueriedAtOnceAndAgainAfterTheQuietTime) {
  // Capturing starts before the dialog opens, so the first connection is counted as well as the
  // second.
  testing::StderrLog log;
  runTask(ProjectServerRegistry::saveLastIp("127.0.0.1", prefs));
  auto dialog = open();
  ASSERT_TRUE(runUntil([&] { return dialog->queryCount() == 1; }));
  // Taken when the loop notices the first query, a little after it began, so the gap measured from
  // here can come out slightly short.
  const auto firstQuery = Clock::now();
  EXPECT_STREQ(gtk_entry_get_text(dialog->ipEntry()), "127.0.0.1");
  auto client = dialog->previewClient();
  ASSERT_TRUE(client);
  // A local server may answer before this line runs, so a query that is already over passes too.
  EXPECT_TRUE(gtk_widget_get_visible(dialog->progressBar()) || !dialog->querying());

  // The status line follows the client.
  ASSERT_TRUE(runUntil([&] { return status(*dialog) == "Connected" && !dialog->projectLines().empty(); }))
      << status(*dialog);
  EXPECT_TRUE(statusShown(*dialog));
  EXPECT_TRUE(testing::hasClass(dialog->statusLabel(), "qen-ok"));
  // One line for each project: file name, a blank, the MD5 of the content. The text file in the
  // same folder is not listed.
  EXPECT_EQ(dialog->projectLines(), std::vector<std::string>{"hall.vesk " + md5Of("hall")});
  EXPECT_TRUE(gtk_widget_get_sensitive(dialog->okButton()));

  ASSERT_TRUE(runUntil([&] { return dialog->queryCount() == 2; }));
  auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - firstQuery).count();
  EXPECT_GE(quiet, 400);
  EXPECT_LT(quiet, 2000);
  EXPECT_EQ(dialog->previewClient(), client) << "the same host keeps its client";
  // The second query connects anew: the client logs a second connection.
  // (Its change notices run later on the loop and read the status then, so
  // they cannot tell a quick reconnection from none.)
  ASSERT_TRUE(runUntil([&] {
    // Both conditions are needed: the connection may be logged while the query is still running.
    return !dialog->querying() && log.count("[TCP client] connected ") >= 2;
  })) << "no second connection";
  EXPECT_EQ(status(*dialog), "Connected");

  // No further query comes by itself.
  runUntil([] { return false; }, 700);
  EXPECT_EQ(dialog->queryCount(), 2u);
}

TEST_F(ServerConnect, ClearingTheAddressDisposesThePreviewClientAndHidesTheStatus) {
  auto dialog = open();
  gtk_entry_set_text(dialog->ipEntry(), "127.0.0.1");
  ASSERT_TRUE(runUntil([&] { return status(*dialog) == "Connected"; })) << status(*dialog);
  // This reference keeps the client alive after the dialog lets go of it, so disposed() can still
  // be asked.
  auto client = dialog->previewClient();

  gtk_entry_set_text(dialog->ipEntry(), "  ");
  // Read without turning the loop, so the status has to be hidden within the text change itself.
  // The client goes later, hence the wait further down.
  EXPECT_FALSE(statusShown(*dialog)) << "a blank address shows no status at once";
  EXPECT_FALSE(gtk_widget_get_sensitive(dialog->okButton()));
  ASSERT_TRUE(runUntil([&] { return !dialog->previewClient() && client->disposed(); }));
  EXPECT_FALSE(statusShown(*dialog));
  EXPECT_FALSE(dialog->querying());
  EXPECT_TRUE(dialog->projectLines().empty());
}

TEST_F(ServerConnect, AnAddressThatCannotBeReachedShowsTheErrorInOrange) {
  const std::string port = std::to_string(listing.port());
  // The port variable still names this port, but nobody listens there now, so the connection
  // fails.
  listing.stop();
  auto dialog = open();
  gtk_entry_set_text(dialog->ipEntry(), "127.0.0.1");
  // The count is checked as well because querying() is also false before the first query starts.
  ASSERT_TRUE(runUntil([&] { return dialog->queryCount() == 1 && !dialog->querying(); }));
  // rfind with position 0 matches only at the start, so a result of 0 means "begins with". The
  // reason after the dash is left open.
  EXPECT_EQ(status(*dialog).rfind("Connection error — ", 0), 0u) << status(*dialog);
  EXPECT_TRUE(testing::hasClass(dialog->statusLabel(), "qen-warn"));
  EXPECT_TRUE(dialog->projectLines().empty());
  EXPECT_TRUE(gtk_widget_get_sensitive(dialog->okButton())) << "saving stays possible";
}

// The first pair is typed into the fields, the second is what the registry has to hold afterwards.
struct Credentials {
  const char* login;
  const char* password;
  const char* savedLogin;
  const char* savedPassword;
};

class ServerConnectConfirm : public ServerConnect, public ::testing::WithParamInterface<Credentials> {};

TEST_P(ServerConnectConfirm, SavesTheServerWithItsLoginAndPassword) {
  const Credentials& c = GetParam();
  auto dialog = open();
  // The blanks around the address have to be dropped: the lookups below use the bare address.
  gtk_entry_set_text(dialog->ipEntry(), " 127.0.0.1 ");
  gtk_entry_set_text(dialog->loginEntry(), c.login);
  gtk_entry_set_text(dialog->passwordEntry(), c.password);
  // Taken before confirming, to compare later. It may be empty if no query has made a client yet,
  // which the check at the end allows for.
  auto client = dialog->previewClient();
  // The keyboard's finishing action on the password field confirms; the
  // dialog closes once the server is saved.
  gtk_widget_activate(GTK_WIDGET(dialog->passwordEntry()));
  ASSERT_TRUE(runUntil([&] { return dialog->closed(); }));
  EXPECT_FALSE(gtk_widget_get_visible(dialog->saveErrorLabel()));
  ASSERT_TRUE(answer.isSet());
  EXPECT_EQ(*answer.value(), Navigator::Result(ServerConnectDialog::savedResult));
  ASSERT_TRUE(runUntil([&] { return registry.configFor("127.0.0.1").has_value(); }));
  auto saved = *registry.configFor("127.0.0.1");
  EXPECT_EQ(saved.login, c.savedLogin);
  EXPECT_EQ(saved.password, c.savedPassword);
  EXPECT_EQ(runTask(ProjectServerRegistry::lastIp(prefs)), std::optional<std::string>("127.0.0.1"));
  // The registry's own client connects; the preview client is gone.
  ASSERT_TRUE(runUntil([&] {
    // The session may not exist yet on the first turns of the loop, so it is tested before its
    // client is read.
    auto session = registry.sessionFor("127.0.0.1");
    return session && session->client->status() == ServerConnectionStatus::connected;
  }));
  EXPECT_TRUE(!client || client->disposed());
  EXPECT_NE(registry.sessionFor("127.0.0.1")->client, client);
}

// An empty or blank login falls back to the default, and so does an empty password. Blanks around
// a login are cut, so "  panel " is saved as "panel", but those around a password belong to it and
// are kept.
INSTANTIATE_TEST_SUITE_P(ServerConnectFields, ServerConnectConfirm,
                         ::testing::Values(Credentials{"", "", "root", "mizdoruk"},
                                           Credentials{"   ", "", "root", "mizdoruk"},
                                           Credentials{"  panel ", "  secret with blanks  ", "panel",
                                                       "  secret with blanks  "}));

// With the preferences where nothing can be written, OK saves nothing: the
// dialog stays open with what was typed and says so; no server is listed
// and no client runs for it.
TEST_F(ServerConnect, AServerThatCannotBeSavedKeepsTheDialogOpenAndSaysSo) {
  TempDir full;
  full.write("file", "a regular file where the preferences' folder should be");
  // "file" is a regular file, so no path below it can be created, whatever rights the test runs
  // with.
  Preferences unwritable{full / "file/prefs.json"};
  // Only the preferences fail here; the password store is the fixture's writable one.
  ProjectServerRegistry unsaved{unwritable, passwords, [](const std::string&, std::vector<ServerProjectInfo>) {}};
  // Built by hand because open() would pass the fixture's own registry and preferences.
  auto dialog = std::make_shared<ServerConnectDialog>(
      ServerConnectDialog::Services{host.navigator.get(), &unsaved, &unwritable});
  route = dialog->present();
  answer = host.navigator->result(route);
  gtk_entry_set_text(dialog->ipEntry(), "127.0.0.1");
  gtk_entry_set_text(dialog->loginEntry(), "panel");
  EXPECT_FALSE(gtk_widget_get_visible(dialog->saveErrorLabel()));

  testing::StderrLog log;
  gtk_button_clicked(GTK_BUTTON(dialog->okButton()));
  ASSERT_TRUE(runUntil([&] { return !dialog->saving(); }));
  runUntil([] { return false; }, 300);  // anything that would follow a save

  EXPECT_FALSE(dialog->closed());
  EXPECT_FALSE(answer.isSet());
  EXPECT_EQ(host.navigator->topName(), "server-connect");
  EXPECT_TRUE(gtk_widget_get_visible(dialog->saveErrorLabel()));
  EXPECT_EQ(testing::labelText(dialog->saveErrorLabel()), I18n::tr("player.server_connect.save_failed"));
  EXPECT_STREQ(gtk_entry_get_text(dialog->ipEntry()), "127.0.0.1");
  EXPECT_STREQ(gtk_entry_get_text(dialog->loginEntry()), "panel");
  EXPECT_TRUE(gtk_widget_get_sensitive(dialog->okButton())) << "the user may try again";
  EXPECT_TRUE(unsaved.servers().empty());
  EXPECT_FALSE(unsaved.sessionFor("127.0.0.1"));
  // The failed value must not linger in the preferences object either, where it would look as if
  // it had been saved.
  EXPECT_FALSE(unwritable.getString(ProjectServerRegistry::serversKey));
  EXPECT_FALSE(paths::exists(full / "file/prefs.json"));
  EXPECT_GT(log.count("[TCP client] saving a server failed: "), 0u) << log.text();

  gtk_button_clicked(GTK_BUTTON(dialog->cancelButton()));
  EXPECT_TRUE(dialog->closed());
  EXPECT_TRUE(unsaved.servers().empty());
}

}  // namespace
}  // namespace qen
