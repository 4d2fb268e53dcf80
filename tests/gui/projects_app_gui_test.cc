// The projects dialog inside the running application: chosen from the start
// screen, the project opens.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app.h"
#include "core/paths.h"
#include "core/preferences.h"
#include "dialog_host.h"
#include "gui_window.h"
#include "services/servers/device_project_store.h"
#include "services/lan/ftp_upload.h"
#include "services/platform/i18n.h"
#include "services/project/recent_project.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace qen {
namespace {

using testing::buttonLabelled;
using testing::GuiWindow;
using testing::runUntil;

// The first row below `widget` whose text reads `text`.
GtkListBoxRow* rowReading(GtkWidget* widget, const std::string& text) {
  // The text must equal `text` as a whole, so a row that merely starts with the name is passed
  // over. A row with another text is still searched below, since a row is a container too.
  if (GTK_IS_LIST_BOX_ROW(widget) && testing::textOf(widget) == text) return GTK_LIST_BOX_ROW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkListBoxRow* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  // Depth first in child order; `!found` ends the loop at the first match. The caller owns the
  // list but not the widgets in it, so only the list is freed.
  for (GList* c = children; c && !found; c = c->next) found = rowReading(GTK_WIDGET(c->data), text);
  g_list_free(children);
  return found;
}

TEST(ProjectsDialogApp, AProjectChosenFromTheStartScreenOpens) {
  I18n::initFromText(testing::readFile(QEN_SOURCE_DIR "/assets/i18n/strings.json"), "en");
  // The recent project and the device's choice are both cleared before the application starts, so
  // that nothing recorded earlier can open a project or satisfy the checks at the end.
  Preferences::instance().remove(RecentProject::preferenceKey);
  DeviceProjectStore::clear();
  const std::string uploads = FtpUpload::uploadDirPath();
  g_mkdir_with_parents(uploads.c_str(), 0755);
  const std::string demo = paths::join(uploads, "demo.vesk");
  // Without overwrite_existing a demo.vesk already in the folder would make copy_file throw.
  std::filesystem::copy_file(QEN_DEMO_BUNDLE, demo, std::filesystem::copy_options::overwrite_existing);

  // Declared before `app`, so that on an early return from a failed ASSERT the application is
  // destroyed first, while its window still exists.
  GuiWindow window(1280, 800);
  QenRPlayerApp::Options options;
  options.splashMs = 200;
  auto app = std::make_unique<QenRPlayerApp>(GTK_WINDOW(window.window), options);
  app->start();
  window.show();
  ASSERT_TRUE(runUntil([&] { return app->navigator().topName() == "start"; }, 20000));

  GtkWidget* projects = buttonLabelled(app->navigator().widget(), I18n::tr("player.btn_projects"));
  ASSERT_TRUE(projects);
  ASSERT_TRUE(gtk_widget_get_sensitive(projects));
  gtk_button_clicked(GTK_BUTTON(projects));
  ASSERT_TRUE(runUntil([&] { return app->navigator().topName() == "projects"; }));
  GtkListBoxRow* row = nullptr;
  // Each poll searches again and assigns `row`, so the pointer used below comes from the last,
  // successful search.
  ASSERT_TRUE(runUntil([&] { return (row = rowReading(app->navigator().widget(), "demo.vesk")) != nullptr; }));
  testing::activateRow(row);
  GtkWidget* apply = buttonLabelled(app->navigator().widget(), I18n::tr("player.projects.apply_device"));
  ASSERT_TRUE(apply);
  ASSERT_TRUE(runUntil([&] { return gtk_widget_get_sensitive(apply); }));
  gtk_button_clicked(GTK_BUTTON(apply));

  // The count must be exactly one.
  ASSERT_TRUE(runUntil([&] { return app->projectsShown() == 1; }, 30000));
  EXPECT_EQ(app->shownProjectPath(), demo);
  EXPECT_EQ(DeviceProjectStore::load(), DeviceProjectSelection::local(demo));
  // The application goes first, then the loop runs a little, so that work it left pending ends
  // before the window is destroyed.
  app.reset();
  GuiWindow::settle(2);
}

}  // namespace
}  // namespace qen
