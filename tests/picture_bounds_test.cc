// Pictures cost bounded memory and time: oversized raster pictures are
// refused from their header, vector pictures are rasterised to fit a box, and
// the pictures a page pins stay cached together even beyond the cache's limit.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/cairo_ptr.h"
#include "core/error.h"
#include "core/glib_ptr.h"
#include "emulator/scene/emulator_image_cache.h"
#include "emulator/scene/picture_decoder.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

using namespace qen;
using qen::testing::runTask;
using qen::testing::TempDir;

namespace {

// Runs the loading task to its end and returns its picture; a refusal or a decoding error comes
// out as an exception.
CairoImage load(EmulatorImageCache& cache, const std::string& path) { return runTask(cache.imageForPath(path)); }

// gdk_pixbuf_fill takes the colour as RGBA, so the RGB value moves up by eight bits and gets a
// full alpha: 0x336699 becomes 0x336699FF.
std::string writePng(const std::string& path, int width, int height, uint32_t rgb = 0x336699) {
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  gdk_pixbuf_fill(pixbuf.get(), (rgb << 8) | 0xFF);
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) << path;
  if (error) g_error_free(error);
  return path;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before the
// path is returned to a reader.
std::string writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Sets access and modification time to a fixed second, so that a rewritten file differs in time
// even if both writes fall within one clock tick.
void setModified(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The CRC-32 that PNG chunks carry, bit by bit with the lowest bit first. Subtracting the low bit
// from zero gives a mask of all ones or all zeros, so the polynomial is applied only when that bit
// is set.
uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// PNG stores its numbers with the highest byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
std::string bigEndian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers type and data. A wrong checksum
// could make a reader reject the header before it looks at the size.
std::string pngChunk(const std::string& type, const std::string& data) {
  return bigEndian(static_cast<uint32_t>(data.size())) + type + data + bigEndian(crc32(type + data));
}

// The first bytes of an RGB PNG of the given size: a true header and the
// start of its pixel data, a few dozen bytes on disk. Whatever reads the size
// from the header sees the full picture; a decoder that trusted it would
// reserve width x height x 3 bytes before noticing that the data ends early.
std::string writePngHeader(const std::string& path, uint32_t width, uint32_t height) {
  // The explicit length 5 is needed because the literal contains zero bytes, at which it would
  // otherwise be cut. With the two sizes this makes the 13 bytes of an IHDR: depth 8, colour type
  // 2 for RGB, and zeros for compression, filter and interlace.
  std::string ihdr = bigEndian(width) + bigEndian(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // zlib header, then an unfinished stored block of 32 zero bytes.
  std::string idat = std::string("\x78\x01\x00\x20\x00\xDF\xFF", 7) + std::string(32, '\0');
  return writeFile(path, std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) +
                             pngChunk("IEND", ""));
}

// The rectangle covers the whole picture in red, so the centre pixel has the same colour at
// whatever size it is rasterised.
std::string svgOfSize(int width, int height) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\"><rect width=\"100%\" height=\"100%\" fill=\"#ff0000\"/></svg>";
}

PixelSize sizeOf(const CairoImage& image) {
  return {cairo_image_surface_get_width(image.get()), cairo_image_surface_get_height(image.get())};
}

// The flush makes pending drawing reach the memory that is read directly. The stride is in bytes,
// so the row is found with a byte pointer and only then read as 32-bit pixels, alpha in the top
// byte.
uint32_t centrePixel(const CairoImage& image) {
  cairo_surface_flush(image.get());
  PixelSize size = sizeOf(image);
  const unsigned char* row =
      cairo_image_surface_get_data(image.get()) + (size.height / 2) * cairo_image_surface_get_stride(image.get());
  return reinterpret_cast<const uint32_t*>(row)[size.width / 2];
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Overwrites a value that is already set, and the destructor unsets the variable rather than
  // bringing an earlier value back. Just the pointer to the name is kept, so it has to outlive the
  // object, as a literal does.
  ScopedEnv(const char* name, const char* value) : _name(name) { g_setenv(name, value, TRUE); }
  ~ScopedEnv() { g_unsetenv(_name); }

 private:
  const char* _name;
};

// ---- raster pictures: the header's size decides ----

struct OversizedCase {
  const char* name;
  uint32_t width, height;
};

class OversizedPicture : public ::testing::TestWithParam<OversizedCase> {};

// A refused picture must leave no trace in the cache: no entry, no bytes and no remembered size.
TEST_P(OversizedPicture, IsRefusedFromItsHeaderWithItsSizeAndName) {
  const auto& c = GetParam();
  TempDir dir;
  std::string path = writePngHeader(dir / "huge.png", c.width, c.height);
  EmulatorImageCache cache;
  // Stays empty if nothing is thrown, and then the searches below fail, so a picture that was let
  // through is noticed.
  std::string message;
  try {
    load(cache, path);
  } catch (const qen::Error& e) {
    message = e.what();
  }
  std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  EXPECT_NE(message.find(size + " pixels refused"), std::string::npos) << message;
  EXPECT_NE(message.find(path), std::string::npos) << message;
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_FALSE(cache.sizeForPath(path));
}

// The second case breaks only the side limit, 16385 against 16384, with very few pixels. The third
// has sides well within it, but 9000 x 9000 is 81,000,000 pixels, more than 67,108,864. The first
// breaks both.
INSTANTIATE_TEST_SUITE_P(PictureBounds, OversizedPicture,
                         ::testing::Values(OversizedCase{"TwentyThousandSquare", 20000, 20000},
                                           OversizedCase{"OneSideTooLong", 16385, 1},
                                           OversizedCase{"TooManyPixels", 9000, 9000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PictureBounds, AllowedSizeIsHandedToTheDecoder) {
  // The same truncated file at a size within the limits gets past the size
  // check and fails in the decoder instead.
  TempDir dir;
  std::string path = writePngHeader(dir / "cut.png", 1000, 1000);
  EmulatorImageCache cache;
  std::string message;
  try {
    load(cache, path);
  } catch (const qen::Error& e) {
    message = e.what();
  }
  // Some error must have come, and the check after it makes sure that it was not the size check's.
  EXPECT_FALSE(message.empty()) << "a truncated picture does not decode";
  EXPECT_EQ(message.find("refused"), std::string::npos) << message;
  EXPECT_EQ(cache.count(), 0u);
}

// No size can be read from this text, so the size check has nothing to judge. The decoder's
// failure still arrives as qen::Error and nothing is cached.
TEST(PictureBounds, UnreadableHeaderIsLeftToTheDecoder) {
  TempDir dir;
  std::string path = writeFile(dir / "noise.png", "no picture here");
  EmulatorImageCache cache;
  EXPECT_THROW(load(cache, path), qen::Error);
  EXPECT_EQ(cache.count(), 0u);
}

// The wide picture fails on its side, 200 against 100. The other one has a side of exactly 100 and
// fails on its 1000 pixels alone.
TEST(PictureBounds, LimitsComeFromTheSettings) {
  TempDir dir;
  std::string wide = writePng(dir / "wide.png", 200, 10);
  std::string fits = writePng(dir / "fits.png", 100, 10);
  ScopedEnv side("QEN_R_MAX_PICTURE_SIDE", "100");
  ScopedEnv pixels("QEN_R_MAX_PICTURE_PIXELS", "900");
  EmulatorImageCache cache;
  EXPECT_EQ(cache.limits().maxSide, 100);
  EXPECT_EQ(cache.limits().maxPixels, 900);
  EXPECT_THROW(load(cache, wide), qen::Error);
  EXPECT_THROW(load(cache, fits), qen::Error) << "1000 pixels are more than 900";

  // Now both the side and the pixel count equal their limits and the picture loads, so the limits
  // are inclusive. A second cache is built because the first one has been seen with the old value.
  ScopedEnv morePixels("QEN_R_MAX_PICTURE_PIXELS", "1000");
  EmulatorImageCache relaxed;
  EXPECT_TRUE(load(relaxed, fits));
}

// The pixel limit is 67,108,864, the same as 8192 x 8192, so a picture with one side at the full
// 16384 may be at most 4096 on the other.
TEST(PictureBounds, DefaultLimits) {
  EmulatorImageCache cache;
  EXPECT_EQ(cache.limits().maxSide, 16384);
  EXPECT_EQ(cache.limits().maxPixels, 64LL * 1024 * 1024);
}

// ---- vector pictures: rasterised to fit the raster size ----

struct VectorCase {
  const char* name;
  PixelSize declared;
  PixelSize rasterSize;
  PixelSize expected;
};

class VectorPicture : public ::testing::TestWithParam<VectorCase> {};

// The declared size is scaled by the smaller of the two box ratios and is not enlarged. Sizes that
// would be refused for a raster picture are fine here, since only the rasterised result takes
// memory.
TEST_P(VectorPicture, IsRasterisedWithinTheRasterSize) {
  const auto& c = GetParam();
  TempDir dir;
  std::string path = writeFile(dir / "picture.svg", svgOfSize(c.declared.width, c.declared.height));
  EmulatorImageCache cache;
  cache.setVectorRasterSize(c.rasterSize);
  CairoImage image = load(cache, path);
  ASSERT_TRUE(image);
  EXPECT_EQ(sizeOf(image), c.expected);
  EXPECT_EQ(cache.sizeForPath(path), c.expected);
  // Opaque red in ARGB order: the picture was really drawn, not merely given its size.
  EXPECT_EQ(centrePixel(image), 0xFFFF0000u);
}

// For 4000 x 1000 in a box of 1000 x 1000 the ratios are 0.25 and 1, so it becomes 1000 x 250. The
// square of 20000 in 1920 x 1200 is held by the height and becomes 1200 x 1200.
INSTANTIATE_TEST_SUITE_P(
    PictureBounds, VectorPicture,
    ::testing::Values(VectorCase{"HugeSquareInDefaultSize", {20000, 20000}, {1920, 1200}, {1200, 1200}},
                      VectorCase{"HugeSquareInSmallSize", {20000, 20000}, {800, 600}, {600, 600}},
                      VectorCase{"WideKeepsItsAspect", {4000, 1000}, {1000, 1000}, {1000, 250}},
                      VectorCase{"SmallStaysAtItsOwnSize", {30, 20}, {1920, 1200}, {30, 20}}),
    [](const auto& info) { return std::string(info.param.name); });

// A box beyond the limits is cut down first: 8192 x 8192 is exactly the default pixel limit. The
// picture of 40000 x 20000 is then scaled by 0.2048 to 8192 x 4096. Zero or negative sides are
// raised to 1, so a target is not empty.
TEST(PictureBounds, RasterSizeIsItselfWithinTheLimits) {
  PictureLimits limits;
  limits.vectorBox = {100000, 100000};
  EXPECT_EQ(PictureDecoder::boundedVectorBox(limits), (PixelSize{8192, 8192}));
  EXPECT_EQ(PictureDecoder::vectorTarget({40000, 20000}, limits), (PixelSize{8192, 4096}));
  EXPECT_EQ(PictureDecoder::vectorTarget({}, limits), (PixelSize{8192, 8192})) << "unknown size: fill the box";
  limits.vectorBox = {0, -5};
  EXPECT_EQ(PictureDecoder::boundedVectorBox(limits), (PixelSize{1, 1}));
}

// At its own size each picture would take 16000 x 16000 x 4 bytes, about a gigabyte. In the
// default box each takes 5,760,000 bytes, so all three stay cached together.
TEST(PictureBounds, ThreeHugeVectorPicturesTakeBoundedMemory) {
  TempDir dir;
  EmulatorImageCache cache;
  std::vector<std::string> paths;
  for (const char* name : {"a.svg", "b.svg", "c.svg"}) paths.push_back(writeFile(dir / name, svgOfSize(16000, 16000)));
  runTask(cache.preload(paths));
  EXPECT_EQ(cache.count(), 3u);
  for (const auto& path : paths) EXPECT_EQ(cache.sizeForPath(path), (PixelSize{1200, 1200})) << path;
  EXPECT_EQ(cache.bytes(), 3u * 1200 * 1200 * 4);
}

// A cached vector picture is good for the box it was made for and for smaller ones. It goes stale
// only when a larger box would give it more pixels, which cannot happen to one already at its
// declared size.
TEST(PictureBounds, VectorPictureIsDecodedAgainWhenTheRasterSizeGrows) {
  TempDir dir;
  std::string huge = writeFile(dir / "huge.svg", svgOfSize(20000, 10000));
  std::string small = writeFile(dir / "small.svg", svgOfSize(40, 20));
  EmulatorImageCache cache;
  // The ratios for the huge picture are 0.02 and 0.03, so it is made at 400 x 200.
  cache.setVectorRasterSize({400, 300});
  ASSERT_TRUE(load(cache, huge));
  ASSERT_TRUE(load(cache, small));
  EXPECT_EQ(cache.sizeForPath(huge), (PixelSize{400, 200}));
  EXPECT_EQ(cache.decodeCount(), 2u);

  cache.setVectorRasterSize({300, 300});
  EXPECT_TRUE(cache.imageForPathSync(huge)) << "a smaller raster size keeps the larger picture";

  cache.setVectorRasterSize({1000, 1000});
  EXPECT_FALSE(cache.imageForPathSync(huge)) << "made for a smaller size, it is no longer served";
  EXPECT_TRUE(cache.imageForPathSync(small)) << "already at its own size, it cannot get sharper";
  EXPECT_EQ(cache.sizeForPath(huge), (PixelSize{400, 200})) << "the old size until it is decoded again";
  CairoImage sharper = load(cache, huge);
  ASSERT_TRUE(sharper);
  EXPECT_EQ(sizeOf(sharper), (PixelSize{1000, 500}));
  EXPECT_EQ(cache.decodeCount(), 3u);
  EXPECT_EQ(cache.count(), 2u);
  // The sharper picture takes the place of the old one and is not added to it: 500,000 and 800
  // pixels at four bytes each are 2,003,200 bytes.
  EXPECT_EQ(cache.bytes(), (1000u * 500 + 40 * 20) * 4);
  EXPECT_EQ(cache.imageForPathSync(huge), sharper);
}

// ---- pinned pictures ----

TEST(PictureBounds, PinnedPagePicturesBeyondTheLimitAreEachDecodedOnce) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 7; ++i)
    paths.push_back(writePng(dir / ("photo" + std::to_string(i) + ".png"), 1920, 1080, 0x102030 * (i + 1)));
  // One picture takes 8,294,400 bytes. Six need 49,766,400 and fit into 50,331,648; the seventh
  // brings the sum to 58,060,800.
  const size_t each = 1920u * 1080 * 4;  // 7.9 MiB: seven of them exceed the 48 MiB limit
  ASSERT_GT(7 * each, EmulatorImageCache::limitBytes);

  EmulatorImageCache unpinned;
  runTask(unpinned.preload(paths));
  EXPECT_LT(unpinned.count(), 7u) << "without pins the limit pushes some of them out";

  EmulatorImageCache cache;
  int page = 0;
  // The pins are set before loading, since otherwise the limit could push out the first pictures
  // while the last ones are decoded. The address of the local serves as the owner of the pins.
  cache.setPinned(&page, paths);
  runTask(cache.preload(paths));
  EXPECT_EQ(cache.decodeCount(), 7u);
  EXPECT_EQ(cache.count(), 7u);
  EXPECT_EQ(cache.bytes(), 7 * each);
  for (const auto& path : paths) EXPECT_TRUE(cache.imageForPathSync(path)) << path;
  // The page is drawn again and again: nothing is decoded a second time.
  for (int round = 0; round < 3; ++round) {
    runTask(cache.preload(paths));
    for (const auto& path : paths) ASSERT_TRUE(load(cache, path));
  }
  // Still the seven decodes of the first preload, after three more rounds of preloading and
  // loading.
  EXPECT_EQ(cache.decodeCount(), 7u);
}

// Clearing drops the picture and its remembered size but not the pin. The decode count is not
// reset either, so loading again brings it to 2.
TEST(PictureBounds, ClearEmptiesPinnedPicturesButKeepsThePins) {
  TempDir dir;
  std::string a = writePng(dir / "a.png", 64, 64);
  EmulatorImageCache cache;
  int page = 0;
  cache.setPinned(&page, {a});
  ASSERT_TRUE(load(cache, a));
  cache.clear();
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_FALSE(cache.sizeForPath(a));
  EXPECT_TRUE(cache.isPinned(a));
  ASSERT_TRUE(load(cache, a));
  EXPECT_EQ(cache.decodeCount(), 2u);
}

TEST(PictureBounds, ChangedPinnedPictureIsReplaced) {
  TempDir dir;
  // At four bytes a pixel this takes 36,000,000 bytes, and a and b together exceed the cache's
  // limit, so it is the pins that keep both.
  std::string a = writePng(dir / "a.png", 3000, 3000, 0xFF0000);  // 34 MiB
  std::string b = writePng(dir / "b.png", 3000, 3000);
  setModified(a, 1700000000);
  EmulatorImageCache cache;
  int page = 0;
  cache.setPinned(&page, {a, b});
  ASSERT_TRUE(load(cache, a));
  ASSERT_TRUE(load(cache, b));

  writePng(a, 2000, 1000, 0x0000FF);
  setModified(a, 1700000100);
  // The synchronous lookup does not decode, so for a changed file it has nothing to give until the
  // next load.
  EXPECT_FALSE(cache.imageForPathSync(a)) << "a changed file is not served";
  CairoImage replaced = load(cache, a);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(sizeOf(replaced), (PixelSize{2000, 1000}));
  EXPECT_EQ(cache.count(), 2u);
  // The old version's bytes are taken off before the new ones count: 2,000,000 and 9,000,000
  // pixels make 44,000,000 bytes.
  EXPECT_EQ(cache.bytes(), (2000u * 1000 + 3000u * 3000) * 4);
  EXPECT_EQ(cache.imageForPathSync(a), replaced);

  // Rewritten as something that does not decode: no version of it is kept.
  writeFile(a, "broken");
  setModified(a, 1700000200);
  // The failed load also removes the earlier picture of this path, pinned or not, and leaves b
  // with its 36,000,000 bytes as the only entry.
  EXPECT_THROW(load(cache, a), qen::Error);
  EXPECT_FALSE(cache.sizeForPath(a));
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_EQ(cache.bytes(), 3000u * 3000 * 4);
}

}  // namespace
