// Random damage to the demo document, fed through the real loader and the
// real canvas: every case is either drawn or refused with a clean error, never
// a crash, a sanitizer report or a hang. The cases are fixed (seeded), so a
// failure can be replayed by its shard and case number.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/document.h"
#include "services/project/project_loader.h"
#include "support/canvas_harness.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace qen {
namespace {

using testing::TempDir;

constexpr int kShards = 8;
constexpr int kCasesPerShard = 100;

// Every value of the tree with the container that holds it, so that a
// mutation can replace or delete it.
struct Slot {
  Json* parent = nullptr;  // object or array; null for the root
  std::string key;         // object member
  size_t index = 0;        // array element
  Json* value = nullptr;
};

void collect(Json& node, Json* parent, const std::string& key, size_t index, std::vector<Slot>& out) {
  out.push_back({parent, key, index, &node});
  if (node.is_object()) {
    for (auto& [k, v] : node.items()) collect(v, &node, k, 0, out);
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) collect(node[i], &node, "", i, out);
  }
}

class Mutator {
 public:
  explicit Mutator(unsigned seed) : _random(seed) {}

  void mutate(Json& root) {
    std::vector<Slot> slots;
    collect(root, nullptr, "", 0, slots);
    // Mostly values deep in elements: that is where a document carries its content.
    Slot& slot = slots[_pick(slots.size())];
    switch (_pick(9)) {
      case 0:
        _remove(slot);
        break;
      case 1:
        *slot.value = _otherKind();
        break;
      case 2:
        *slot.value = _hugeNumber();
        break;
      case 3:
        *slot.value = _hostileText();
        break;
      case 4:
        *slot.value = std::string(_pick(2) ? 70000 : 5000, static_cast<char>('a' + _pick(26)));
        break;
      case 5:
        *slot.value = _deep(static_cast<int>(20 + _pick(230)));
        break;
      case 6:
        if (slot.value->is_object()) doc::set(*slot.value, _styleKey(), _hostileText());
        else *slot.value = Json::object();
        break;
      case 7:
        if (slot.value->is_array() && !slot.value->empty()) {
          Json copy = (*slot.value)[_pick(slot.value->size())];
          for (int i = 0; i < 3; ++i) slot.value->push_back(copy);
        } else {
          *slot.value = Json::array({_hostileText(), _hugeNumber(), nullptr});
        }
        break;
      default:
        if (slot.value->is_string()) *slot.value = slot.value->get<std::string>() + "px";
        else *slot.value = "-" + doc::text(*slot.value);
        break;
    }
  }

 private:
  size_t _pick(size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(_random) : 0; }

  void _remove(const Slot& slot) {
    if (!slot.parent) {
      *slot.value = Json::object();
    } else if (slot.parent->is_object()) {
      slot.parent->erase(slot.key);
    } else {
      slot.parent->erase(slot.index);
    }
  }

  Json _otherKind() {
    switch (_pick(6)) {
      case 0: return nullptr;
      case 1: return true;
      case 2: return Json::array();
      case 3: return Json::object();
      case 4: return 7;
      default: return "x";
    }
  }

  Json _hugeNumber() {
    static const double values[] = {1e308, -1e308, 1e10, -1e10, 4294967296.0, -9.2e18, 1e-320, -0.0, 2147483648.0};
    return values[_pick(std::size(values))];
  }

  std::string _hostileText() {
    static const char* texts[] = {"1e999",  "-1e999px", "nan",     "inf",        "1e308px", "-1e308", "1e10px",
                                  "NaN px", "#zzzzzz",  "rgba(,,)", "@invalid-utf8@",   "",        " ",      "0",
                                  "SubPage", "PREVIOUS_PAGE", "../../../../etc/passwd", "images/../../x.png",
                                  "99999999999999999999999", "\xef\xbf\xbf", "\xf0\x9f\x98\x80\xe2\x80\x8d"};
    return texts[_pick(std::size(texts))];
  }

  std::string _styleKey() {
    static const char* keys[] = {"left",      "top",        "width",       "height",     "font-size",
                                 "image",     "icon",       "border-width", "border-radius", "opacity",
                                 "z-index",   "text",       "slider-up-limit", "slider-down-limit", "slider-step",
                                 "icon-size", "text-offset-x", "background-image", "image-size"};
    return keys[_pick(std::size(keys))];
  }

  Json _deep(int levels) {
    Json node = "bottom";
    for (int i = 0; i < levels; ++i) node = (i % 2) ? Json::array({std::move(node)}) : Json{{"k", std::move(node)}};
    return node;
  }

  std::mt19937 _random;
};

class DocumentFuzz : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    _folder = new TempDir();
    std::string bundle = _folder->path() + "/demo.vesk";
    std::string bytes = testing::readFile(QEN_DEMO_BUNDLE);
    ASSERT_TRUE(g_file_set_contents(bundle.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    ProjectDocument loaded = testing::runTask(ProjectLoader::loadForEmulator(bundle, nullptr));
    _workspace = doc::text(doc::member(loaded, "_project_path"));
    _source = Json::parse(testing::readFile(_workspace + "/project.json"));
  }
  static void TearDownTestSuite() {
    ProjectLoader::waitForCleanup();
    delete _folder;
    _folder = nullptr;
  }

  static TempDir* _folder;
  static std::string _workspace;
  static Json _source;
};

TempDir* DocumentFuzz::_folder = nullptr;
std::string DocumentFuzz::_workspace;
Json DocumentFuzz::_source;

TEST_P(DocumentFuzz, EveryCaseIsDrawnOrRefusedCleanly) {
  const int shard = GetParam();
  int drawn = 0, refused = 0;
  for (int n = 0; n < kCasesPerShard; ++n) {
    const unsigned seed = static_cast<unsigned>(shard * 1000 + n);
    SCOPED_TRACE("shard " + std::to_string(shard) + " case " + std::to_string(n));
    Mutator mutator(seed);
    Json document = _source;
    const int mutations = 1 + static_cast<int>(seed % 8);
    for (int i = 0; i < mutations; ++i) mutator.mutate(document);

    // Beside the workspace's resources, so that pictures and fonts resolve.
    const std::string file = _workspace + "/case.lumoproj";
    // Bytes that are no UTF-8 cannot live in the tree; they are put into the
    // file's text instead.
    std::string text = document.dump();
    for (size_t at; (at = text.find("@invalid-utf8@")) != std::string::npos;) text.replace(at, 14, "\xff\xfe");
    ASSERT_TRUE(g_file_set_contents(file.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));

    ProjectDocument loaded;
    try {
      loaded = testing::runTask(ProjectLoader::loadForEmulator(file, nullptr), 60000);
    } catch (const std::runtime_error& e) {
      ASSERT_STRNE(e.what(), "task timed out");
      ++refused;  // a clean error: the document is not a project
      continue;
    }
    testing::CanvasHarness harness(Json::parse(loaded.dump()), 320, 200);
    harness.render();
    // A few touches over the page, as a user would poke at it.
    for (int t = 0; t < 4; ++t) {
      double x = 40 + 70 * t, y = 30 + 40 * t;
      harness.canvas.pointerDown(t, x, y, EmulatorCanvas::PointerKind::touch, 0);
      harness.canvas.pointerUp(t);
    }
    harness.render();
    ASSERT_NE(harness.canvas.backing(), nullptr);
    ++drawn;
  }
  EXPECT_GT(drawn, 0) << "refused " << refused;
}

INSTANTIATE_TEST_SUITE_P(Shards, DocumentFuzz, ::testing::Range(0, kShards));

}  // namespace
}  // namespace qen
