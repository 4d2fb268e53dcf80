/*
 * Writes small pictures into temporary folders and checks how EmulatorImageCache decodes, stores,
 * refreshes, pins and evicts them. Helpers create files in several formats; a table of format
 * cases drives one parameterised test that compares chosen pixels, and the plain tests read
 * decodeCount(), count() and bytes() to tell a cached answer from a fresh decode. Asynchronous
 * loads go through runTask when a test needs the result at once, or through a TaskScope when loads
 * must overlap or be cancelled. The cache tests make their own cache, so the counters start from
 * zero and the expected totals can be exact.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cairo_ptr.h"
#include "core/document.h"
#include "core/error.h"
#include "core/glib_ptr.h"
#include "core/task.h"
#include "core/text.h"
#include "emulator/scene/emulator_image_cache.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

using namespace qen;
using qen::testing::runTask;
using qen::testing::runUntil;
using qen::testing::TempDir;

namespace {

constexpr size_t MiB = 1024 * 1024;

struct Rgba {
  uint8_t r, g, b, a;
};

// The smart pointer takes over the reference that gdk_pixbuf_new returns. The new buffer is not
// cleared, so callers must fill or set every pixel before saving it.
GObjectPtr<GdkPixbuf> makePixbuf(int width, int height, bool alpha) {
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height));
}

// Does no bounds check: x and y must lie inside the picture. The row offset uses the rowstride
// rather than width times channels, because rows may be padded. Colours are stored
// unpremultiplied, as GdkPixbuf expects.
void setPixel(GdkPixbuf* pixbuf, int x, int y, Rgba c) {
  guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
              x * gdk_pixbuf_get_n_channels(pixbuf);
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  // An RGB pixbuf has three bytes per pixel, so writing a fourth would overwrite the red of the
  // next pixel or run past the buffer.
  if (gdk_pixbuf_get_has_alpha(pixbuf)) p[3] = c.a;
}

// FAIL() returns from this helper only, not from the test that called it. A caller goes on after a
// failed save, so a test that depends on the file has to check for failures itself.
void save(GdkPixbuf* pixbuf, const std::string& path, const char* type) {
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, path.c_str(), type, &error, nullptr)) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    FAIL() << "cannot save " << path << ": " << message;
  }
}

// A uniformly coloured opaque PNG.
std::string writePng(const std::string& path, int width, int height, uint32_t rgb = 0x336699) {
  auto pixbuf = makePixbuf(width, height, false);
  // The fill colour is packed as RRGGBBAA, so 0x336699 becomes 0x336699FF.
  gdk_pixbuf_fill(pixbuf.get(), (rgb << 8) | 0xFF);
  save(pixbuf.get(), path, "png");
  return path;
}

// Sets the file's modification time, so that tests do not depend on the
// clock having moved on between two writes.
void setModified(const std::string& path, time_t seconds, long nanoseconds) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct timespec modified(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// Returns the pixel as 0xAARRGGBB with premultiplied colour. Cairo keeps ARGB32 pixels as
// native-endian 32-bit words, so reading a whole word gives the same number on any byte order. The
// flush must come before direct access to the data, and the stride counts bytes, which is why the
// row is found through a byte pointer before the cast.
uint32_t pixel(const CairoImage& image, int x, int y) {
  cairo_surface_flush(image.get());
  const unsigned char* row = cairo_image_surface_get_data(image.get()) + y * cairo_image_surface_get_stride(image.get());
  return reinterpret_cast<const uint32_t*>(row)[x];
}

void writeFile(const std::string& path, const std::string& content) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a test reads it.
  std::ofstream(path, std::ios::binary) << content;
}

std::string hex(uint32_t v) {
  char buf[16];
  g_snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Each of the four channels of `actual` within `tolerance` of `expected`.
bool near(uint32_t actual, uint32_t expected, int tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    // The channels are widened to int so that their difference can be negative. With a tolerance
    // of 12, 0x0A against 0x14 differs by 10 and passes; 0x0A against 0x17 differs by 13 and
    // fails.
    int a = static_cast<int>((actual >> shift) & 0xFF);
    int e = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - e) > tolerance) return false;
  }
  return true;
}

// The path is taken by value so that the coroutine frame owns its own copy, while cache, out and
// done are references and must outlive the task. done is set only after out has its value; a load
// that throws or is cancelled leaves it false.
Task<void> loadInto(EmulatorImageCache& cache, std::string path, CairoImage& out, bool& done) {
  auto load = cache.imageForPath(std::move(path));
  out = co_await std::move(load);
  done = true;
}

// Runs the main loop until the load has ended and hands back its result; a decoding error comes
// out as an exception, which the corrupt file test relies on.
CairoImage load(EmulatorImageCache& cache, const std::string& path) { return runTask(cache.imageForPath(path)); }

// ---- formats and pixels ----

struct ExpectedPixel {
  // A handful of sample points is enough for each format, since the pictures have flat areas of
  // colour.
  int x, y;
  uint32_t argb;  // premultiplied, as Cairo stores it
};

// One row of the format table, initialised by position, so the order of the fields matters. Width
// and height are those expected after decoding, which for a rotated picture differ from those in
// the file. The tolerance applies to each channel separately: 0 for exact formats, more for lossy
// ones.
struct FormatCase {
  const char* name;
  const char* fileName;
  // Writes the picture; returns a reason to skip when this machine cannot make it.
  std::function<std::string(const std::string& path)> write;
  int width, height;
  std::vector<ExpectedPixel> pixels;
  int tolerance;
};

// Covers opaque, half transparent and fully transparent pixels. Green 255 at alpha 128
// premultiplies to 128, giving 0x80008000; blue at alpha 0 must vanish altogether, giving
// 0x00000000. The opaque pixel 10, 20, 30 has three different channels, so a swap of red and blue
// would show as 0xFF1E140A.
std::string writeRgbaPng(const std::string& path) {
  auto pixbuf = makePixbuf(2, 2, true);
  setPixel(pixbuf.get(), 0, 0, {255, 0, 0, 255});
  setPixel(pixbuf.get(), 1, 0, {0, 255, 0, 128});
  setPixel(pixbuf.get(), 0, 1, {0, 0, 255, 0});
  setPixel(pixbuf.get(), 1, 1, {10, 20, 30, 255});
  save(pixbuf.get(), path, "png");
  return "";
}

// The alpha of 0 given here is ignored by setPixel, as the pixbuf has no alpha channel. The cache
// must supply full alpha itself, so 1, 2, 3 is expected as 0xFF010203.
std::string writeRgbPng(const std::string& path) {
  auto pixbuf = makePixbuf(3, 1, false);
  setPixel(pixbuf.get(), 0, 0, {1, 2, 3, 0});
  setPixel(pixbuf.get(), 1, 0, {200, 100, 50, 0});
  setPixel(pixbuf.get(), 2, 0, {255, 255, 255, 0});
  save(pixbuf.get(), path, "png");
  return "";
}

std::string writeSvg(const std::string& path) {
  writeFile(path,
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"30\" height=\"20\">"
                   "<rect width=\"30\" height=\"20\" fill=\"#00ff00\"/></svg>");
  return "";
}

// Two 1x1 frames, red then blue; only the first one counts.
std::string writeAnimatedGif(const std::string& path) {
  const unsigned char bytes[] = {
      'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0,                        // screen, 2-colour table
      0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF,                                          // red, blue
      0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',     // loop forever
      0x03, 0x01, 0x00, 0x00, 0x00,                                                //
      0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00,                              // 100 ms
      0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00,            // frame 1: index 0
      0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00,                              //
      0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00, 0x02, 0x02, 0x4C, 0x01, 0x00,            // frame 2: index 1
      0x3B};
  // The length is passed explicitly because the data contains zero bytes, at which a plain C
  // string would end.
  writeFile(path, std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
  return "";
}

// A 16x8 JPEG, left half black and right half white, marked "rotate 90 degrees
// clockwise to display" (EXIF orientation 6): it must come out 8x16, black on top.
std::string writeRotatedJpeg(const std::string& path) {
  auto pixbuf = makePixbuf(16, 8, false);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) setPixel(pixbuf.get(), x, y, x < 8 ? Rgba{0, 0, 0, 0} : Rgba{255, 255, 255, 0});
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // Full quality keeps the compression error small; the tolerance of 24 in the table absorbs what
  // remains.
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "jpeg", &error, "quality", "100", nullptr)) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    ADD_FAILURE() << "cannot encode JPEG: " << message;
    // An empty result means "do not skip", so the failure recorded just above is what stops the
    // test.
    return "";
  }
  // The string copies the encoded bytes, so the GLib buffer can be freed straight away.
  std::string jpeg(buffer, size);
  g_free(buffer);
  const unsigned char app1[] = {
      0xFF, 0xE1, 0x00, 0x22,                                  // APP1, 34 bytes
      'E', 'x', 'i', 'f', 0, 0,                                //
      'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,            // little-endian TIFF, IFD at 8
      0x01, 0x00,                                              // one entry
      0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,  // Orientation = 6
      0x00, 0x00, 0x00, 0x00};
  // A JPEG begins with a two-byte start marker and the metadata segment has to follow it, hence
  // offset 2. The segment's stated length of 34 leaves out its own two marker bytes, so 36 bytes
  // are inserted.
  jpeg.insert(2, std::string(reinterpret_cast<const char*>(app1), sizeof app1));  // after SOI
  writeFile(path, jpeg);
  return "";
}

std::string writeWebp(const std::string& path) {
  GdkPixbufFormat* webp = nullptr;
  // The caller owns the list but not the formats in it. Freeing the list below therefore leaves
  // the webp pointer valid.
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f; f = f->next) {
    GCharPtr name(gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data)));
    if (std::string(name.get()) == "webp") webp = static_cast<GdkPixbufFormat*>(f->data);
  }
  g_slist_free(formats);
  // WebP support depends on the installed loaders, so a machine that cannot read or write it skips
  // the case instead of failing.
  if (!webp) return "no WebP loader is installed";
  if (!gdk_pixbuf_format_is_writable(webp)) return "the WebP loader cannot write pictures";
  auto pixbuf = makePixbuf(5, 3, false);
  gdk_pixbuf_fill(pixbuf.get(), 0x0AC81EFF);
  save(pixbuf.get(), path, "webp");
  return "";
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation. For the rotated JPEG the samples lie at rows 2 and 13, well away from the black and
// white border at row 8, where compression could blur the colours.
const FormatCase formatCases[] = {
    {"PngWithAlpha", "rgba.png", writeRgbaPng, 2, 2,
     {{0, 0, 0xFFFF0000}, {1, 0, 0x80008000}, {0, 1, 0x00000000}, {1, 1, 0xFF0A141E}}, 0},
    {"PngWithoutAlpha", "rgb.png", writeRgbPng, 3, 1, {{0, 0, 0xFF010203}, {1, 0, 0xFFC86432}, {2, 0, 0xFFFFFFFF}}, 0},
    {"SvgAtNaturalSize", "picture.svg", writeSvg, 30, 20, {{0, 0, 0xFF00FF00}, {15, 10, 0xFF00FF00}}, 0},
    {"GifFirstFrame", "animated.gif", writeAnimatedGif, 1, 1, {{0, 0, 0xFFFF0000}}, 0},
    {"JpegTurnedUpright", "rotated.jpg", writeRotatedJpeg, 8, 16, {{4, 2, 0xFF000000}, {4, 13, 0xFFFFFFFF}}, 24},
    {"Webp", "picture.webp", writeWebp, 5, 3, {{2, 1, 0xFF0AC81E}}, 12},
};

class EmulatorImageCacheDecode : public ::testing::TestWithParam<FormatCase> {};

// Runs once for each row of the table: write the file, load it through a new cache, then compare
// format, size, memory count and sample pixels.
TEST_P(EmulatorImageCacheDecode, GivesPremultipliedArgbInCairoOrder) {
  const FormatCase& c = GetParam();
  TempDir dir;
  std::string path = dir / c.fileName;
  std::string skip = c.write(path);
  if (!skip.empty()) GTEST_SKIP() << skip;
  // A helper that failed to write its picture has only recorded the failure; stopping here avoids
  // a second, misleading error from the load.
  ASSERT_FALSE(::testing::Test::HasFailure());

  EmulatorImageCache cache;
  CairoImage image = load(cache, path);
  ASSERT_TRUE(image);
  EXPECT_EQ(cairo_image_surface_get_format(image.get()), CAIRO_FORMAT_ARGB32);
  EXPECT_EQ(cairo_image_surface_get_width(image.get()), c.width);
  EXPECT_EQ(cairo_image_surface_get_height(image.get()), c.height);
  EXPECT_EQ(cache.sizeForPath(path), (PixelSize{c.width, c.height}));
  // Four bytes are counted for each pixel, so the 30 by 20 SVG takes 2400.
  EXPECT_EQ(cache.bytes(), static_cast<size_t>(c.width) * c.height * 4);
  for (const auto& p : c.pixels) {
    uint32_t actual = pixel(image, p.x, p.y);
    EXPECT_TRUE(near(actual, p.argb, c.tolerance))
        << "pixel " << p.x << "," << p.y << " is " << hex(actual) << ", expected " << hex(p.argb);
  }
}

INSTANTIATE_TEST_SUITE_P(EmulatorImageCache, EmulatorImageCacheDecode, ::testing::ValuesIn(formatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- lookups and file changes ----

TEST(EmulatorImageCache, UnchangedFileIsDecodedOnce) {
  TempDir dir;
  std::string path = writePng(dir / "a.png", 10, 10);
  EmulatorImageCache cache;
  EXPECT_FALSE(cache.imageForPathSync(path)) << "nothing is loaded before the first request";

  CairoImage first = load(cache, path);
  CairoImage second = load(cache, path);
  ASSERT_TRUE(first);
  // Both requests must yield the same image, not merely equal pixels; together with the single
  // decode this shows that the second came from the cache.
  EXPECT_EQ(first, second);
  EXPECT_EQ(cache.imageForPathSync(path), first);
  EXPECT_EQ(cache.decodeCount(), 1u);
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_EQ(cache.bytes(), 400u);
}

TEST(EmulatorImageCache, RewrittenFileIsDecodedAgain) {
  TempDir dir;
  std::string path = writePng(dir / "a.png", 10, 10, 0xFF0000);
  // A fixed time is set after writing, so that the second version can differ from it by a known
  // amount.
  setModified(path, 1700000000, 100);
  EmulatorImageCache cache;
  CairoImage before = load(cache, path);
  ASSERT_TRUE(before);

  // Rewritten within the same second: only the nanoseconds differ.
  writePng(path, 20, 10, 0x0000FF);
  setModified(path, 1700000000, 200);
  EXPECT_FALSE(cache.imageForPathSync(path)) << "a changed file must not be served from the cache";
  EXPECT_EQ(cache.sizeForPath(path), (PixelSize{10, 10})) << "the size is that of the old entry until reloaded";
  EXPECT_EQ(cache.decodeCount(), 1u) << "a synchronous lookup never decodes";

  CairoImage after = load(cache, path);
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(cache.decodeCount(), 2u);
  EXPECT_EQ(cache.count(), 1u);
  // 20 x 10 x 4 bytes. The 400 bytes of the replaced image must be subtracted, otherwise the total
  // would be 1200.
  EXPECT_EQ(cache.bytes(), 800u);
  EXPECT_EQ(cache.sizeForPath(path), (PixelSize{20, 10}));
  EXPECT_EQ(pixel(after, 0, 0), 0xFF0000FFu);
  EXPECT_EQ(cache.imageForPathSync(path), after);
  EXPECT_EQ(pixel(before, 0, 0), 0xFFFF0000u) << "a caller's image stays intact after replacement";
}

// A missing file, a folder and an empty path are ordinary outcomes: the load returns an empty
// image without throwing, and the decode counter stays at zero.
TEST(EmulatorImageCache, MissingFileGivesNothingAndStoresNothing) {
  TempDir dir;
  EmulatorImageCache cache;
  for (const std::string& path : {dir / "missing.png", dir.path(), std::string()}) {
    SCOPED_TRACE("path '" + path + "'");
    EXPECT_FALSE(load(cache, path));
    EXPECT_FALSE(cache.imageForPathSync(path));
    EXPECT_FALSE(cache.sizeForPath(path));
  }
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.decodeCount(), 0u);
}

// Both image lookups notice that the file has gone, while the size is still answered from the
// stored entry.
TEST(EmulatorImageCache, DeletedFileIsNoLongerServed) {
  TempDir dir;
  std::string path = writePng(dir / "a.png", 4, 4);
  EmulatorImageCache cache;
  ASSERT_TRUE(load(cache, path));
  ASSERT_EQ(remove(path.c_str()), 0);
  EXPECT_FALSE(cache.imageForPathSync(path));
  EXPECT_FALSE(load(cache, path));
  EXPECT_EQ(cache.sizeForPath(path), (PixelSize{4, 4})) << "the entry stays until it is evicted";
}

// Two spellings of one file are separate entries, decoded and counted separately. Pins and page
// paths must therefore use the same spelling as the loads.
TEST(EmulatorImageCache, PathsAreKeyedAsWritten) {
  TempDir dir;
  std::string path = writePng(dir / "a.png", 4, 4);
  std::string other = dir.path() + "/./a.png";
  EmulatorImageCache cache;
  ASSERT_TRUE(load(cache, path));
  EXPECT_FALSE(cache.imageForPathSync(other));
  ASSERT_TRUE(load(cache, other));
  EXPECT_EQ(cache.count(), 2u);
  EXPECT_EQ(cache.decodeCount(), 2u);
}

// Unlike a missing file, one that exists but cannot be decoded makes the load throw. The second
// round overwrites the same file with no content at all, and must fail in the same way.
TEST(EmulatorImageCache, CorruptFileThrowsAndStoresNothing) {
  TempDir dir;
  EmulatorImageCache cache;
  for (const std::string& content : {std::string("this is no picture at all, just text"), std::string()}) {
    SCOPED_TRACE("content '" + content + "'");
    std::string path = dir.write("corrupt.png", content);
    EXPECT_THROW(load(cache, path), qen::Error);
    EXPECT_FALSE(cache.imageForPathSync(path));
    EXPECT_FALSE(cache.sizeForPath(path));
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
  }
}

TEST(EmulatorImageCache, OverlappingLoadsOfOnePathLeaveOneEntry) {
  TempDir dir;
  std::string path = writePng(dir / "a.png", 64, 32);
  EmulatorImageCache cache;
  CairoImage a, b;
  bool aDone = false, bDone = false;
  // The scope is declared after the cache, images and flags, so it is destroyed first, while the
  // references held by its tasks are still valid.
  TaskScope scope;
  scope.spawn(loadInto(cache, path, a, aDone));
  scope.spawn(loadInto(cache, path, b, bDone));
  // The two decodes race on worker threads: note which one came back first.
  CairoImage first;
  // The predicate runs again and again, so the !first test keeps the earliest finding. If both
  // loads end between two calls, first stays empty and the final check on the order is left out.
  ASSERT_TRUE(runUntil([&] {
    if (aDone && !bDone && !first) first = a;
    if (bDone && !aDone && !first) first = b;
    return aDone && bDone;
  }));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(cache.decodeCount(), 2u) << "both loads decode";
  EXPECT_EQ(cache.count(), 1u);
  // The second store replaces the first, so only one image of 8192 bytes is counted.
  EXPECT_EQ(cache.bytes(), 64u * 32 * 4);
  CairoImage kept = cache.imageForPathSync(path);
  EXPECT_TRUE(kept == a || kept == b);
  if (first) EXPECT_NE(kept, first) << "the load that finished later wins";
}

TEST(EmulatorImageCache, CancelledLoadStoresNothing) {
  TempDir dir;
  std::string path = writePng(dir / "a.png", 512, 512);
  EmulatorImageCache cache;
  CairoImage image;
  bool done = false;
  {
    // Leaving this block destroys the scope, which cancels the load while its decode may still be
    // running. The cache and the image live outside the block and outlast it.
    TaskScope scope;
    scope.spawn(loadInto(cache, path, image, done));
  }
  // Give the abandoned worker time to finish and its result to be dropped.
  runUntil([] { return false; }, 300);
  // The coroutine never got past its co_await, so the flag is untouched. The decode still counts
  // as one, because the counter records decodes that were begun, not results that were stored.
  EXPECT_FALSE(done);
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_EQ(cache.decodeCount(), 1u);
}

// ---- limit and eviction order ----

TEST(EmulatorImageCache, LeastRecentlyUsedLeavesFirst) {
  TempDir dir;
  std::vector<std::string> big;
  // Each picture takes 2048 x 2048 x 4 bytes, which is 16 MiB, so three fill the limit exactly and
  // a fourth must push one out.
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) big.push_back(writePng(dir / name, 2048, 2048));
  const std::string &a = big[0], &b = big[1], &c = big[2], &d = big[3];
  EmulatorImageCache cache;

  // From oldest to newest the order is now a, b, c. A total equal to the limit is still allowed.
  for (const auto& path : {a, b, c}) ASSERT_TRUE(load(cache, path));
  EXPECT_EQ(cache.count(), 3u) << "three 16 MiB images fit in 48 MiB";
  EXPECT_EQ(cache.bytes(), 48 * MiB);
  EXPECT_EQ(cache.bytes(), EmulatorImageCache::limitBytes);

  ASSERT_TRUE(load(cache, a));  // a becomes the most recently used
  EXPECT_EQ(cache.decodeCount(), 3u);
  // The order before this load is b, c, a, so b leaves and c, a, d remain.
  ASSERT_TRUE(load(cache, d));
  EXPECT_EQ(cache.count(), 3u);
  EXPECT_FALSE(cache.sizeForPath(b)) << "b was the least recently used";
  for (const auto& path : {a, c, d}) EXPECT_TRUE(cache.imageForPathSync(path)) << path;
  // That loop touched a, c and d in turn: a is the oldest again.

  ASSERT_TRUE(cache.imageForPathSync(a));  // a synchronous hit counts as a use too
  // After the synchronous hit on a the order is c, d, a, so storing b pushes c out.
  ASSERT_TRUE(load(cache, b));
  EXPECT_FALSE(cache.sizeForPath(c)) << "c was the least recently used";
  for (const auto& path : {a, d, b}) EXPECT_TRUE(cache.sizeForPath(path)) << path;
  EXPECT_EQ(cache.bytes(), 48 * MiB);
  // Five decodes: a, b, c, d and then b a second time. The repeated load of a was a cache hit.
  EXPECT_EQ(cache.decodeCount(), 5u);
}

// Two pictures of one shown page that together exceed the limit both stay
// while the page pins them; once released, the limit applies again.
TEST(EmulatorImageCache, PinnedPicturesStayBeyondTheLimit) {
  TempDir dir;
  std::string a = writePng(dir / "a.png", 3000, 3000);  // 34 MiB each
  std::string b = writePng(dir / "b.png", 3000, 3000);
  std::string c = writePng(dir / "c.png", 10, 10);
  EmulatorImageCache cache;
  // Only the addresses of these variables matter: they serve as keys that tell the two owners of
  // pins apart.
  int shownPage = 0, otherOwner = 0;
  // Pins name paths, not entries, so they can be set before the pictures are loaded.
  cache.setPinned(&shownPage, {a, b});
  cache.setPinned(&otherOwner, {b});
  ASSERT_TRUE(load(cache, a));
  ASSERT_TRUE(load(cache, b));
  ASSERT_TRUE(load(cache, c));
  EXPECT_EQ(cache.count(), 3u);
  // Two pictures of 36,000,000 bytes each make 72,000,000, above the limit of 50,331,648.
  EXPECT_GT(cache.bytes(), EmulatorImageCache::limitBytes);
  EXPECT_TRUE(cache.imageForPathSync(a));
  EXPECT_TRUE(cache.imageForPathSync(b));
  EXPECT_EQ(cache.decodeCount(), 3u);

  // Drops the pins of this owner only. A path stays pinned as long as at least one owner still
  // lists it.
  cache.releasePins(&shownPage);
  EXPECT_FALSE(cache.isPinned(a));
  EXPECT_TRUE(cache.isPinned(b)) << "still pinned by the other owner";
  // By the end of this load the limit holds again. One of the two large pictures has to go for
  // that, and b is still pinned.
  ASSERT_TRUE(load(cache, writePng(dir / "d.png", 10, 10)));
  EXPECT_FALSE(cache.sizeForPath(a)) << "unpinned, it leaves first";
  EXPECT_TRUE(cache.sizeForPath(b));
  // A new list replaces the owner's former one, so an empty list removes its pins.
  cache.setPinned(&otherOwner, {});
  EXPECT_FALSE(cache.isPinned(b));
}

TEST(EmulatorImageCache, ImageLargerThanTheLimitIsStoredAlone) {
  TempDir dir;
  std::string small1 = writePng(dir / "s1.png", 100, 100);
  std::string small2 = writePng(dir / "s2.png", 50, 50);
  std::string huge = writePng(dir / "huge.png", 3600, 3600);  // 49.4 MiB of pixels
  EmulatorImageCache cache;
  ASSERT_TRUE(load(cache, small1));
  ASSERT_TRUE(load(cache, small2));

  CairoImage image = load(cache, huge);
  ASSERT_TRUE(image);
  // The picture takes 51,840,000 bytes, more than the whole limit. Evicting the others cannot make
  // it fit, yet the newest entry is kept, so the caller's next lookup does not decode it again.
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_EQ(cache.bytes(), 3600u * 3600 * 4);
  EXPECT_GT(cache.bytes(), EmulatorImageCache::limitBytes);
  EXPECT_EQ(cache.imageForPathSync(huge), image);

  ASSERT_TRUE(load(cache, small1));
  EXPECT_EQ(cache.count(), 1u) << "the next image pushes the oversized one out";
  EXPECT_FALSE(cache.sizeForPath(huge));
  EXPECT_EQ(cache.bytes(), 100u * 100 * 4);
}

TEST(EmulatorImageCache, ClearReleasesEverything) {
  TempDir dir;
  EmulatorImageCache cache;
  // Clearing a cache that holds nothing must be harmless.
  cache.clear();
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.count(), 0u);

  std::string a = writePng(dir / "a.png", 8, 8, 0x123456);
  std::string b = writePng(dir / "b.png", 4, 4);
  CairoImage held = load(cache, a);
  ASSERT_TRUE(load(cache, b));
  cache.clear();
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_FALSE(cache.imageForPathSync(a));
  EXPECT_FALSE(cache.sizeForPath(b));
  // clear() gives up only the cache's own reference; the surface lives on while held refers to it.
  EXPECT_EQ(pixel(held, 3, 3), 0xFF123456u) << "an image still in use outlives the cache's reference";

  ASSERT_TRUE(load(cache, a));
  // The counter is not reset by clear(): a and b were decoded before it, and a once more after it.
  EXPECT_EQ(cache.decodeCount(), 3u);
}

// ---- preload ----

TEST(EmulatorImageCache, PreloadLoadsEachDistinctPathOnce) {
  TempDir dir;
  std::string a = writePng(dir / "a.png", 8, 8);
  std::string b = writePng(dir / "b.png", 8, 4);
  EmulatorImageCache cache;
  // Repeated paths lead to one load each, and the missing file neither counts as a decode nor
  // fails the preload.
  runTask(cache.preload({a, b, a, dir / "missing.png", b}));
  EXPECT_EQ(cache.decodeCount(), 2u);
  EXPECT_EQ(cache.count(), 2u);
  EXPECT_TRUE(cache.imageForPathSync(a));
  EXPECT_TRUE(cache.imageForPathSync(b));

  runTask(cache.preload({b, a}));
  EXPECT_EQ(cache.decodeCount(), 2u) << "cached pictures are not decoded again";
  // An empty list must complete at once rather than wait for loads that do not exist.
  runTask(cache.preload({}));
}

TEST(EmulatorImageCache, PreloadFailsAfterEveryLoadHasFinished) {
  TempDir dir;
  std::string good1 = writePng(dir / "good1.png", 2048, 2048);
  std::string good2 = writePng(dir / "good2.png", 1024, 1024);
  std::string bad = dir.write("bad.png", "garbage, not a PNG");
  EmulatorImageCache cache;
  bool threw = false;
  try {
    // The bad file comes first, so a preload that gave up at the first error would leave the good
    // ones unstored. Together these need 20 MiB, so eviction cannot explain a missing entry.
    runTask(cache.preload({bad, good1, dir / "missing.png", good2}));
  } catch (const qen::Error&) {
    threw = true;
    // The failing load ends long before the large one; the good ones are
    // already stored when the failure arrives.
    EXPECT_TRUE(cache.imageForPathSync(good1));
    EXPECT_TRUE(cache.imageForPathSync(good2));
  }
  EXPECT_TRUE(threw) << "a picture that cannot be decoded fails the preload";
  EXPECT_EQ(cache.count(), 2u);
  EXPECT_FALSE(cache.sizeForPath(bad));
  // The failed decode counts as well as the two good ones; the missing file does not.
  EXPECT_EQ(cache.decodeCount(), 3u);
}

TEST(EmulatorImageCache, CancelledPreloadStopsItsLoads) {
  TempDir dir;
  std::string a = writePng(dir / "a.png", 512, 512);
  std::string b = writePng(dir / "b.png", 512, 512);
  EmulatorImageCache cache;
  {
    TaskScope scope;
    // Cancelling the preload has to reach the loads it started itself, not just the outer task.
    scope.spawn(cache.preload({a, b}));
  }
  runUntil([] { return false; }, 300);
  EXPECT_EQ(cache.count(), 0u);
  // Both decodes had begun before the scope ended, so they are counted although their results were
  // dropped.
  EXPECT_EQ(cache.decodeCount(), 2u);
}

// ---- pictures of a page ----

struct PageCase {
  const char* name;
  const char* page;                    // "$DIR" stands for the absolute test folder
  std::vector<std::string> expected;   // relative to the project folder
};

// The first row fixes the order: the background, then for each state its image before its icon. A
// picture used twice is listed twice, since preload drops repetitions itself. The other rows mix
// in values of the wrong type, empty strings, missing files and a folder named like a picture;
// these are passed over without an error and without losing the valid entries beside them.
const PageCase pageCases[] = {
    {"BackgroundThenStatesInOrder",
     R"({"background_image": "bg.png", "elements": [
          {"states": {"0": {"image": "a.png", "icon": "b.png"},
                      "1": {"icon": "a.png", "image": "missing.png"},
                      "2": "no style", "All States": {"image": "c.png"}}},
          {"states": {"0": {"icon": "$DIR/other/abs.png"}}}]})",
     {"bg.png", "a.png", "b.png", "a.png", "c.png", "other/abs.png"}},
    {"ChildrenAndScrollContentsAreLeftOut",
     R"({"elements": [
          {"type": "scroll", "states": {"0": {"image": "a.png"}},
           "children": [{"states": {"0": {"image": "child.png"}}}],
           "page": {"background_image": "bg.png"}},
          "not an element", 7,
          {"states": ["not", "an", "object"]},
          {"states": {"0": {"image": "", "icon": null}}}]})",
     {"a.png"}},
    {"UnresolvableValuesAreSkipped",
     R"({"background_image": "missing.png", "elements": [
          {"states": {"0": {"image": "other", "icon": "b.png"}}},
          {"states": {"0": {"image": 5}}}]})",
     {"b.png"}},
    {"EmptyPage", R"({})", {}},
    {"ElementsNotAList", R"({"background_image": "bg.png", "elements": {"x": {"states": {"0": {"image": "a.png"}}}}})",
     {"bg.png"}},
};

TEST(EmulatorImageCache, PathsOnPage) {
  TempDir dir;
  // The content "x" is no picture, which shows that collecting paths needs the files to exist but
  // does not decode them. Writing other/abs.png also creates the folder that one case names as an
  // image.
  for (const char* name : {"bg.png", "a.png", "b.png", "c.png", "child.png", "other/abs.png"}) dir.write(name, "x");
  for (const auto& c : pageCases) {
    SCOPED_TRACE(c.name);
    // The placeholder is replaced before parsing, because the temporary folder is known only at
    // run time.
    Json page = Json::parse(text::replaceAll(c.page, "$DIR", dir.path()));
    std::vector<std::string> expected;
    for (const auto& rel : c.expected) expected.push_back(dir / rel);
    EXPECT_EQ(EmulatorImageCache::pathsOnPage(page, dir.path()), expected);
  }
}

// Compares addresses, so an instance() that built a new cache for each call would fail.
TEST(EmulatorImageCache, SharedInstanceIsOne) { EXPECT_EQ(&EmulatorImageCache::instance(), &EmulatorImageCache::instance()); }

}  // namespace
