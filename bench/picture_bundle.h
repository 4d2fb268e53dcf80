/*
 * Draws pictures with cairo, encodes them as JPEG or PNG, writes a JSON document that refers to
 * them by name, and packs it all into one zip archive. The pictures come first, because the JSON
 * picks its image names from the finished list. One random generator, started from a fixed seed,
 * is passed by reference through the drawing code, so adding or removing a single draw changes the
 * pictures made after it. Picture and JSON bytes stay in memory until the archive is closed.
 */
#pragma once

// A generated project bundle of about 60 MB whose pictures are real ones:
// photo-like JPEG pictures (full-screen backgrounds and smaller photos) and
// interface-like PNG pictures (full-screen panels with flat areas and
// gradients, small icons), so that they compress and decode as a real
// project's do. The project.json is about 2 MB; its first page shows a
// full-screen background and a row of icons. The same bytes on every run.

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <zip.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/cairo_ptr.h"
#include "core/document.h"
#include "core/glib_ptr.h"
#include "emulator/scene/box_painter.h"

namespace qen::bench {

class PictureBundle {
 public:
  struct Picture {
    std::string name;  // under images/
    std::string bytes;
  };
  // Counts encoded bytes, pictures and JSON together: 62,914,560. The picture loop stops 2 MiB
  // short of it to leave room for project.json.
  static constexpr size_t targetBytes = 60u * 1024 * 1024;

  // Writes the bundle; returns the sizes of what it holds, for the output.
  static std::string write(const std::string& path) {
    std::vector<Picture> pictures = makePictures();
    const std::string json = projectJson(pictures, 2 * 1024 * 1024);
    int error = 0;
    // ZIP_TRUNCATE drops whatever archive was already at the path, so entries of an earlier run
    // don't mix with the new ones.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) return "cannot write " + path;
    size_t pictureBytes = 0, jpegs = 0, pngs = 0;
    for (const auto& picture : pictures) {
      // The final 0 leaves ownership of the bytes with the caller. libzip reads them only in
      // zip_close, so the pictures vector and the json string must stay alive and unchanged until
      // then.
      zip_source_t* src = zip_source_buffer(z, picture.bytes.data(), picture.bytes.size(), 0);
      zip_file_add(z, ("images/" + picture.name).c_str(), src, 0);
      pictureBytes += picture.bytes.size();
      (picture.name.ends_with(".jpg") ? jpegs : pngs) += 1;
    }
    zip_source_t* src = zip_source_buffer(z, json.data(), json.size(), 0);
    zip_file_add(z, "project.json", src, 0);
    zip_close(z);
    char text[200];
    // Megabytes here are millions of bytes, while the targets are in MiB: a project.json of
    // 2,097,152 bytes prints as 2.1 MB.
    std::snprintf(text, sizeof text, "%zu JPEG and %zu PNG pictures, %.1f MB; project.json %.1f MB", jpegs, pngs,
                  static_cast<double>(pictureBytes) / 1e6, static_cast<double>(json.size()) / 1e6);
    return text;
  }

  // The picture shown full-screen on the first page.
  static std::string firstBackground() { return "background0.jpg"; }

 private:
  // A small deterministic generator (the same pictures on every machine).
  struct Random {
    // Must start non-zero: the shifts and xors below turn 0 into 0 again, and every draw would
    // then be the same.
    uint32_t state;
    uint32_t next() {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
    }
    // Gives 0 to 0.999999 in steps of a millionth, so 1 is never reached.
    double unit() { return static_cast<double>(next() % 1000000) / 1e6; }
  };

  static std::vector<Picture> makePictures() {
    std::vector<Picture> out;
    Random rng{12345};
    // The size is tested only between cycles, so a cycle once begun is completed and the total can
    // pass the limit by up to one cycle's pictures.
    size_t total = 0;
    // In a fixed cycle until the bundle holds its size: backgrounds, photos, panels, icons.
    for (int cycle = 0; total < targetBytes - 2 * 1024 * 1024; ++cycle) {
      auto add = [&](std::string name, std::string bytes) {
        // The size has to be read before the next line moves the bytes away.
        total += bytes.size();
        out.push_back({std::move(name), std::move(bytes)});
      };
      const std::string n = std::to_string(cycle);
      add("background" + n + ".jpg", photo(rng, 1920, 1200));
      add("photo" + n + ".jpg", photo(rng, 640, 400));
      if (cycle % 2 == 0) add("panel" + n + ".png", panel(rng, 1920, 1200));
      // Even i gives 128 pixels and odd i gives 64, so each cycle adds three icons of each size.
      for (int i = 0; i < 6; ++i) add("icon" + n + "_" + std::to_string(i) + ".png", icon(rng, i % 2 ? 64 : 128));
    }
    return out;
  }

  // A new image surface starts fully transparent, which the icons rely on for their corners. The
  // returned pointer owns the surface.
  static CairoSurfacePtr surface(int w, int h) {
    return CairoSurfacePtr(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  }

  // Sky, hills, soft blobs and sensor grain: encodes like a photograph.
  static std::string photo(Random& rng, int w, int h) {
    CairoSurfacePtr s = surface(w, h);
    {
      // The context lives only in this inner block, so drawing has ended before the pixels are
      // touched directly.
      CairoPtr cr(cairo_create(s.get()));
      cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, h);
      cairo_pattern_add_color_stop_rgb(sky, 0, 0.2 + 0.3 * rng.unit(), 0.4 + 0.3 * rng.unit(), 0.8);
      cairo_pattern_add_color_stop_rgb(sky, 1, 0.9, 0.7 + 0.2 * rng.unit(), 0.5 * rng.unit());
      cairo_set_source(cr.get(), sky);
      cairo_paint(cr.get());
      // The context holds its own reference to its source pattern, so this gives up only the one
      // from creation.
      cairo_pattern_destroy(sky);
      for (int i = 0; i < 60; ++i) {
        // The radius runs from 2% to 17% of the width: about 38 to 326 pixels in a picture 1920
        // wide.
        const double x = rng.unit() * w, y = rng.unit() * h, r = (0.02 + 0.15 * rng.unit()) * w;
        cairo_pattern_t* blob = cairo_pattern_create_radial(x, y, 0, x, y, r);
        cairo_pattern_add_color_stop_rgba(blob, 0, rng.unit(), rng.unit(), rng.unit(), 0.6);
        // Zero alpha at the rim lets the blob fade out instead of ending in a hard edge.
        cairo_pattern_add_color_stop_rgba(blob, 1, rng.unit(), rng.unit(), rng.unit(), 0);
        cairo_set_source(cr.get(), blob);
        cairo_arc(cr.get(), x, y, r, 0, 2 * M_PI);
        cairo_fill(cr.get());
        cairo_pattern_destroy(blob);
      }
      cairo_move_to(cr.get(), 0, h * 0.7);
      // The ridge stays within 0.57 and 0.73 of the height, so 684 to 876 in a picture 1200 high.
      // The random phase drawn at each 8-pixel step makes it jagged rather than a smooth wave.
      for (int x = 0; x <= w; x += 8) cairo_line_to(cr.get(), x, h * (0.65 + 0.08 * std::sin(x * 0.01 + rng.unit())));
      cairo_line_to(cr.get(), w, h);
      cairo_line_to(cr.get(), 0, h);
      cairo_set_source_rgb(cr.get(), 0.2, 0.35 + 0.2 * rng.unit(), 0.15);
      cairo_fill(cr.get());
    }
    // Pending drawing must reach the pixel memory before addGrain reads and writes it behind
    // cairo's back.
    cairo_surface_flush(s.get());
    addGrain(rng, s.get(), 10);
    return jpeg(s.get());
  }

  // A control panel's background: flat areas, gradients, rounded frames, lines.
  static std::string panel(Random& rng, int w, int h) {
    CairoSurfacePtr s = surface(w, h);
    CairoPtr cr(cairo_create(s.get()));
    cairo_set_source_rgb(cr.get(), 0.1, 0.12, 0.15);
    cairo_paint(cr.get());
    for (int i = 0; i < 24; ++i) {
      // Boxes may run past the right or bottom edge, where cairo clips them: x can come near 1536
      // and the width near 620, on a panel 1920 wide.
      const double x = rng.unit() * w * 0.8, y = rng.unit() * h * 0.8, bw = 120 + rng.unit() * 500,
                   bh = 60 + rng.unit() * 300;
      cairo_pattern_t* fill = cairo_pattern_create_linear(x, y, x, y + bh);
      cairo_pattern_add_color_stop_rgb(fill, 0, 0.2 + 0.5 * rng.unit(), 0.25 + 0.4 * rng.unit(), 0.4);
      cairo_pattern_add_color_stop_rgb(fill, 1, 0.1, 0.1 + 0.2 * rng.unit(), 0.2);
      BoxPainter::roundedRectangle(cr.get(), x, y, bw, bh, 14);
      cairo_set_source(cr.get(), fill);
      // Keeps the path, so that the stroke below outlines the same box; that stroke then clears it
      // for the next round.
      cairo_fill_preserve(cr.get());
      cairo_pattern_destroy(fill);
      cairo_set_source_rgba(cr.get(), 1, 1, 1, 0.5);
      cairo_set_line_width(cr.get(), 2);
      cairo_stroke(cr.get());
    }
    cairo_set_source_rgba(cr.get(), 1, 1, 1, 0.08);
    // The lines gather in one path and are stroked once, with the width of 2 still set from the
    // loop above. A width of 1920 gives 48 of them.
    for (int x = 0; x < w; x += 40) {
      cairo_move_to(cr.get(), x + 0.5, 0);
      cairo_line_to(cr.get(), x + 0.5, h);
    }
    cairo_stroke(cr.get());
    cr.reset();
    return png(s.get());
  }

  // A glossy round button with a symbol, on transparency.
  static std::string icon(Random& rng, int size) {
    CairoSurfacePtr s = surface(size, size);
    CairoPtr cr(cairo_create(s.get()));
    const double c = size / 2.0;
    // The inner circle sits up and left of the centre, which puts the highlight off-centre and
    // makes the button look lit from there.
    cairo_pattern_t* body = cairo_pattern_create_radial(c * 0.7, c * 0.6, 0, c, c, c);
    cairo_pattern_add_color_stop_rgb(body, 0, 0.9, 0.95, 1);
    cairo_pattern_add_color_stop_rgb(body, 1, 0.1 + 0.6 * rng.unit(), 0.2 + 0.5 * rng.unit(), 0.3 + 0.6 * rng.unit());
    // The radius stops 2 pixels short of the edge, so the antialiased rim isn't cut off.
    cairo_arc(cr.get(), c, c, c - 2, 0, 2 * M_PI);
    cairo_set_source(cr.get(), body);
    cairo_fill(cr.get());
    cairo_pattern_destroy(body);
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_set_line_width(cr.get(), size / 12.0);
    cairo_move_to(cr.get(), c * 0.6, c * 0.55);
    // The tip of this open arrow lies between 1.2 and 1.5 times the centre: 76.8 to 96 pixels in a
    // 128-pixel icon.
    cairo_line_to(cr.get(), c * (1.2 + 0.3 * rng.unit()), c);
    cairo_line_to(cr.get(), c * 0.6, c * 1.45);
    cairo_stroke(cr.get());
    cr.reset();
    return png(s.get());
  }

  // Adds one random offset to the three colour channels of each pixel, so the grain changes
  // brightness and not hue, except where a channel is clamped. Expects a 32-bit surface that is
  // already opaque, as photo paints it.
  static void addGrain(Random& rng, cairo_surface_t* s, int amount) {
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s), w = cairo_image_surface_get_width(s),
              h = cairo_image_surface_get_height(s);
    for (int y = 0; y < h; ++y) {
      // The stride is in bytes and may exceed four times the width, so the row is found in bytes
      // before the cast to pixels.
      auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
      for (int x = 0; x < w; ++x) {
        // With amount 10 the remainder is 0 to 20, so d is -10 to 10, both ends included.
        const int d = static_cast<int>(rng.next() % (2 * amount + 1)) - amount;
        uint32_t p = row[x];
        auto channel = [&](int shift) {
          // Without the clamp, 250 + 10 = 260 would need a ninth bit and spill into the
          // neighbouring channel.
          const int v = std::clamp(static_cast<int>((p >> shift) & 0xff) + d, 0, 255);
          return static_cast<uint32_t>(v) << shift;
        };
        row[x] = 0xff000000u | channel(16) | channel(8) | channel(0);
      }
    }
    // Tells cairo that the pixels changed outside its own drawing calls, so it doesn't use stale
    // cached content.
    cairo_surface_mark_dirty(s);
  }

  static std::string png(cairo_surface_t* s) {
    std::string out;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &out);
    return out;
  }

  static std::string jpeg(cairo_surface_t* s) {
    // JPEG has no alpha channel; the photos lose nothing here because addGrain left every pixel
    // opaque.
    GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_get_from_surface(s, 0, 0, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)));
    gchar* buffer = nullptr;
    gsize size = 0;
    // An empty string means that there was no pixbuf or that encoding failed. The option names and
    // values must end with a null pointer.
    if (!pixbuf || !gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "jpeg", nullptr, "quality", "90", nullptr))
      return {};
    // The buffer was allocated by GLib for the caller, so it is copied first and then released
    // with g_free.
    std::string out(buffer, size);
    g_free(buffer);
    return out;
  }

  static Json style(int left, int top, int width, int height, const std::string& image) {
    return {{"left", std::to_string(left) + "px"}, {"top", std::to_string(top) + "px"},
            {"width", std::to_string(width) + "px"}, {"height", std::to_string(height) + "px"},
            {"image", image}, {"image-size", "stretch"}};
  }

  // The parameter hides the class constant of the same name: here it is the size of the JSON
  // alone. The pictures must not be empty, since the buttons take n modulo their count.
  static std::string projectJson(const std::vector<Picture>& pictures, size_t targetBytes) {
    Json doc = Json::object();
    doc["global_width"] = 1920;
    doc["global_height"] = 1200;
    doc["pages"] = Json::array();
    // The first page: a full-screen background and a row of icons.
    Json first = {{"id", "home"}, {"name", "Home"}, {"elements", Json::array()}};
    // This name must match the background that makePictures adds in cycle 0, or the first page
    // points to an image that isn't in the archive.
    first["elements"].push_back({{"id", "background"}, {"type", "motion"},
                                 {"states", {{"0", style(0, 0, 1920, 1200, "images/" + firstBackground())}}}});
    int icons = 0;
    for (const auto& picture : pictures) {
      if (!picture.name.starts_with("icon") || icons == 12) continue;
      // Twelve icons fit the 1920-wide page: the last one starts at 60 + 11 * 150 = 1710 and ends
      // at 1838. The 64-pixel icons get the same 128-pixel box.
      first["elements"].push_back({{"id", "icon" + std::to_string(icons)}, {"type", "motion"},
                                   {"states", {{"0", style(60 + icons * 150, 960, 128, 128, "images/" + picture.name)}}}});
      ++icons;
    }
    doc["pages"].push_back(first);
    // The rest: pages of buttons, each with a picture, until the document holds its size.
    int n = 0;
    // Serialises the whole document again before each page to measure it, so the work grows with
    // the square of the page count. The result is at least the target and passes it by less than
    // one page.
    while (doc.dump().size() < targetBytes) {
      Json page = {{"id", "page" + std::to_string(n)}, {"name", "Page " + std::to_string(n)}, {"elements", Json::array()}};
      // n counts buttons across pages, and a page takes its value at the start, so the ids run
      // page0, page100, page200.
      for (int e = 0; e < 100; ++e, ++n) {
        // These images carry an absolute Windows path, unlike the first page's "images/" names;
        // only the last part matches an archive entry.
        Json look = {{"left", std::to_string(e * 10) + "px"}, {"top", "20px"}, {"width", "200px"}, {"height", "80px"},
                     {"background-color", "#336699"}, {"text", "Button " + std::to_string(n)},
                     {"font-family", "Tahoma"},
                     {"image", "C:\\Project\\Images\\" + pictures[static_cast<size_t>(n) % pictures.size()].name}};
        // Both states hold the same look, so each button adds its style to the document twice.
        page["elements"].push_back({{"id", "e" + std::to_string(n)},
                                    {"type", "button"},
                                    {"states", {{"1", look}, {"2", look}}},
                                    {"attributes", {{"LinkID", std::to_string(n)}}}});
      }
      doc["pages"].push_back(page);
    }
    return doc.dump();
  }
};

}  // namespace qen::bench
