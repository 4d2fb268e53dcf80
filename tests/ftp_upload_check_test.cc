// An upload that replaces a project file is looked at as a whole before it
// takes the name: a client that dies mid-upload (its kernel closes the data
// connection, which FTP's stream mode reads as the end of the file) must not
// put half a bundle in place of the good one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/text.h"
#include "services/lan/ftp/ftp_server.h"
#include "services/lan/ftp_upload_watcher.h"
#include "services/lan/player_ftp.h"
#include "services/project/project_file_check.h"
#include "support/child_process.h"
#include "support/ftp_test_client.h"
#include "support/main_loop.h"
#include "support/stderr_log.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace qen {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "pw-for-check-tests";

// Bytes that do not compress, so that half a bundle is half its entries.
std::string noise(size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

std::string bundleBytes(const testing::TempDir& temp, const std::string& name, unsigned seed) {
  std::string path = temp / ("made-" + name);
  testing::writeZip(path, {{"project.json", R"({"pages": [], "seed": )" + std::to_string(seed) + "}"},
                           {"images/a.png", noise(300000, seed), testing::ZipItem::Kind::file, true},
                           {"images/b.png", noise(200000, seed + 1), testing::ZipItem::Kind::file, true}});
  return testing::readFile(path);
}

std::string documentBytes(unsigned seed) {
  std::string doc = R"({"seed": )" + std::to_string(seed) + R"(, "pages": [)";
  for (int i = 0; i < 4000; ++i) doc += std::string(i ? "," : "") + R"({"id": "p)" + std::to_string(i) + R"("})";
  return doc + "]}";
}

struct CutCase {
  const char* name;
  const char* file;  // replaced in the uploads folder
  // "exit": the client dies (its control connection goes first); "die": it
  // closes the data connection, then dies; "close": it closes the data
  // connection and waits for the reply; "whole": a complete upload.
  const char* how;
};

class FtpUploadCheck : public ::testing::TestWithParam<CutCase> {
 protected:
  void SetUp() override {
    root = temp / "uploads";
    g_mkdir_with_parents(root.c_str(), 0755);
  }
  // After the uploads folder holds what the test put there.
  void start() {
    FtpServerConfig config = PlayerFtp::configFor(root, 0);
    config.bindAddress = "127.0.0.1";
    config.password = kPassword;
    config.onFileStored = [this](const std::string& path) {
      stored.push_back(paths::basename(path));
      watcher.schedule(path);
    };
    server = std::make_unique<FtpServer>(config);
    watcher.onReady = [this](const std::string& path) { reported.push_back(paths::basename(path)); };
    watcher.isBusy = [this](const std::string& path) { return server->isWriting(path); };
    watcher.start(root);
    server->start();
  }
  void TearDown() override {
    watcher.stop();
    if (server) EXPECT_TRUE(testing::runUntil([&] { return server->sessionCount() == 0; }, 15000));
    server.reset();
  }

  testing::TempDir temp;
  std::string root;
  std::vector<std::string> stored;
  std::vector<std::string> reported;
  FtpUploadWatcher watcher;
  std::unique_ptr<FtpServer> server;
};

// Over a good project: a cut upload leaves the good file byte for byte, the
// part file gone, one log line, a 451 for a client still listening, and
// nothing handed on to be opened; a whole upload replaces the file.
TEST_P(FtpUploadCheck, OnlyAWholeProjectReplacesAGoodOne) {
  const std::string file = GetParam().file;
  const std::string how = GetParam().how;
  const bool bundle = text::endsWith(file, ".vesk");
  const std::string good = bundle ? bundleBytes(temp, "good-" + file, 1) : documentBytes(1);
  const std::string next = bundle ? bundleBytes(temp, "next-" + file, 2) : documentBytes(2);
  std::string target = root + "/" + file;
  { std::ofstream(target, std::ios::binary) << good; }
  std::string source = temp.write("source/" + file, next);
  start();

  testing::StderrLog log;
  json upload = how == "whole"
                    ? json{{"do", "stor"}, {"path", file}, {"source", source}}
                    : json{{"do", "interrupt"}, {"path", file}, {"source", source}, {"size", next.size() / 2},
                           {"how", how}};
  auto r = testing::runFtpActions(server->port(), json::array({{{"do", "login"}, {"user", "root"},
                                                                {"password", kPassword}},
                                                               upload}));
  // A client that dies says no more than that it did.
  const bool died = how == "exit" || how == "die";
  ASSERT_EQ(r.size(), died ? 1u : 3u) << r.dump(1);
  ASSERT_TRUE(testing::runUntil([&] { return server->sessionCount() == 0 && server->uploadCount() == 0; }, 15000));

  if (how == "whole") {
    EXPECT_TRUE(text::startsWith(r[2]["reply"].get<std::string>(), "226")) << r[2];
    EXPECT_TRUE(testing::readFile(target) == next) << "replaced";
    EXPECT_TRUE(testing::runUntil([&] { return !reported.empty(); }, 10000));
    EXPECT_EQ(reported, std::vector<std::string>{file});
    return;
  }
  if (how == "close") EXPECT_TRUE(text::startsWith(r[2]["reply"].get<std::string>(), "451")) << r[2];
  EXPECT_TRUE(testing::readFile(target) == good) << "the good project was replaced by "
                                                  << testing::readFile(target).size() << " bytes";
  EXPECT_EQ(testing::namesIn(root), std::vector<std::string>{file}) << "the part file is deleted";
  EXPECT_TRUE(stored.empty());
  // A client that dies may take its control connection down first, which
  // ends the upload as broken off: no check and no line then.
  const size_t lines = log.count("[FTP] upload over " + target + " not stored");
  if (how != "exit")
    EXPECT_EQ(lines, 1u) << log.text();
  else
    EXPECT_LE(lines, 1u) << log.text();
  // Nothing is handed on to be opened: what is shown stays.
  testing::runUntil([] { return false; }, static_cast<int>(FtpUploadWatcher::settleMs) + 800);
  EXPECT_TRUE(reported.empty()) << reported.front();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpUploadCheck,
    ::testing::Values(CutCase{"BundleSenderDies", "hall.vesk", "exit"},
                      CutCase{"BundleSenderDiesAfterItsData", "hall.vesk", "die"},
                      CutCase{"DocumentSenderDiesAfterItsData", "hall.lumoproj", "die"},
                      CutCase{"BundleDataClosedEarly", "hall.vesk", "close"},
                      CutCase{"DocumentSenderDies", "hall.lumoproj", "exit"},
                      CutCase{"DocumentDataClosedEarly", "hall.lumoproj", "close"},
                      CutCase{"WholeBundle", "hall.vesk", "whole"},
                      CutCase{"WholeDocument", "hall.lumoproj", "whole"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ContentCase {
  const char* name;
  const char* file;
  std::string content;
  bool whole;
};

class ProjectFileCheckCases : public ::testing::TestWithParam<ContentCase> {};

// The check on its own, on content cut or damaged in typical ways.
TEST_P(ProjectFileCheckCases, TellsWholeFromCut) {
  testing::TempDir temp;
  std::string path = temp.write(GetParam().file, GetParam().content);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto problem = ProjectFileCheck::problemWith(fd, GetParam().file,
                                               ProjectFileCheck::Clock::now() + std::chrono::seconds(30));
  ::close(fd);
  if (GetParam().whole)
    EXPECT_EQ(problem, "");
  else
    EXPECT_NE(problem, "");
}

std::string zipOf(const std::vector<testing::ZipItem>& items) {
  testing::TempDir temp;
  testing::writeZip(temp / "z.zip", items);
  return testing::readFile(temp / "z.zip");
}

const std::string& smallZip() {
  static const std::string bytes =
      zipOf({{"project.json", "{}"}, {"images/a.png", noise(5000, 3), testing::ZipItem::Kind::file, true}});
  return bytes;
}

// Written as a stream, with each entry's sizes in a data descriptor after its
// data, the way libarchive (here through cmake) writes ZIP archives.
const std::string& streamedZip() {
  static const std::string bytes = [] {
    testing::TempDir temp;
    temp.write("project.json", R"({"pages": [{"id": "p"}]})");
    temp.write("images/a.png", noise(5000, 4));
    auto made = testing::runProcess({"/bin/sh", "-c", "cd '" + temp.path() +
                                                          "' && cmake -E tar cf s.zip --format=zip -- project.json images"});
    return made.status == 0 ? testing::readFile(temp / "s.zip") : std::string();
  }();
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProjectFileCheckCases,
    ::testing::Values(ContentCase{"WholeBundle", "a.vesk", smallZip(), true},
                      ContentCase{"HalfABundle", "a.oxel", smallZip().substr(0, smallZip().size() / 2), false},
                      ContentCase{"BundleWithoutItsLastByte", "a.vesk", smallZip().substr(0, smallZip().size() - 1),
                                  false},
                      ContentCase{"BundleWithAStrayByte", "a.VESK", "x" + smallZip().substr(1), false},
                      ContentCase{"EmptyBundle", "a.vesk", "", false},
                      ContentCase{"StreamedBundle", "a.vesk", streamedZip(), true},
                      ContentCase{"HalfAStreamedBundle", "a.vesk", streamedZip().substr(0, streamedZip().size() / 2),
                                  false},
                      ContentCase{"StreamedBundleWithAStrayByte", "a.vesk", "x" + streamedZip().substr(1), false},

                      ContentCase{"WholeDocument", "a.lumoproj", R"({"pages": [{"id": "x"}]})", true},
                      ContentCase{"HalfADocument", "a.lumoproj", R"({"pages": [{"id": )", false},
                      ContentCase{"DocumentThatIsNoObject", "a.lumoproj", "[1, 2]", false},
                      ContentCase{"DeepDocument", "a.lumoproj", std::string(300, '[') + std::string(300, ']'),
                                  false},
                      ContentCase{"OtherFilesPass", "notes.txt", "half a", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qen
