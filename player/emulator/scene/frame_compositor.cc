/*
 * Compares two lists of drawing steps to get the damaged rectangles, then replays the newer list
 * inside such rectangles onto a backing surface. The two halves share no state: the caller carries
 * the rectangles from damageBetween to repaint. Repainting clips both pixman and Cairo to the
 * damage and starts at the last opaque picture that hides everything below it. Both libraries
 * write to the same pixels, so the order of flush and mark-dirty calls between them matters.
 */
#include "emulator/scene/frame_compositor.h"

#include <pixman.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "core/cairo_ptr.h"
#include "emulator/scene/canvas_transform.h"

namespace qen {

// A clip that misses the bounds gives a zero rectangle, which adds nothing to a damage region and
// is skipped when painting.
cairo_rectangle_int_t DrawOp::visibleBounds() const {
  if (!clipped) return bounds;
  cairo_rectangle_int_t seen = geometry::intersect(bounds, clip);
  return geometry::isEmpty(seen) ? cairo_rectangle_int_t{0, 0, 0, 0} : seen;
}

std::vector<cairo_rectangle_int_t> FrameCompositor::damageBetween(const std::vector<DrawOp>& before,
                                                                  const std::vector<DrawOp>& now, bool full, int width,
                                                                  int height) {
  cairo_region_t* damage = cairo_region_create();
  // Steps are matched by what they draw, so that a node that comes or goes
  // (a list's rows as it scrolls) costs only its own area. A step of another
  // order, or an opacity group that changed, came or went, repaints all.
  std::unordered_map<std::string_view, size_t> earlier;
  // The map's keys are views into the identities in `before`, so that list must stay unchanged
  // during the call.
  if (!full) {
    earlier.reserve(before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      const DrawOp& op = before[i];
      if (op.kind == DrawOp::Kind::pushGroup || op.kind == DrawOp::Kind::popGroup) continue;
      if (!earlier.emplace(op.identity, i).second) full = true;  // not unique: no matching
    }
  }
  std::vector<bool> matched(before.size(), false);
  size_t lastMatch = 0;
  bool anyMatch = false;
  size_t groupsNow = 0;
  for (size_t i = 0; !full && i < now.size(); ++i) {
    const DrawOp& op = now[i];
    if (op.kind == DrawOp::Kind::pushGroup || op.kind == DrawOp::Kind::popGroup) {
      ++groupsNow;
      continue;
    }
    auto found = earlier.find(op.identity);
    if (found == earlier.end()) {
      const cairo_rectangle_int_t is = op.visibleBounds();
      cairo_region_union_rectangle(damage, &is);
      continue;
    }
    const size_t j = found->second;
    // Matches must come at rising positions in `before`, since a changed stacking order can alter
    // any overlap. From A, B, C to A, C the positions are 0, 2 and matching goes on; from A, B to
    // B, A they are 1, 0 and everything is repainted.
    if (matched[j] || (anyMatch && j <= lastMatch)) {
      full = true;
      break;
    }
    matched[j] = true;
    anyMatch = true;
    lastMatch = j;
    if (op == before[j]) continue;
    // Both places count: the old one must be uncovered, the new one drawn.
    const cairo_rectangle_int_t was = before[j].visibleBounds(), is = op.visibleBounds();
    cairo_region_union_rectangle(damage, &was);
    cairo_region_union_rectangle(damage, &is);
  }
  if (!full) {
    // Opacity groups are compared in order, as they are.
    std::vector<const DrawOp*> groupsBefore, groups;
    for (const auto& op : before)
      if (op.kind == DrawOp::Kind::pushGroup || op.kind == DrawOp::Kind::popGroup) groupsBefore.push_back(&op);
    for (const auto& op : now)
      if (op.kind == DrawOp::Kind::pushGroup || op.kind == DrawOp::Kind::popGroup) groups.push_back(&op);
    // Group steps were skipped by the matching and added no area, so any difference in their
    // number or content has to force a full repaint here.
    full = groups.size() != groupsBefore.size() || groups.size() != groupsNow;
    for (size_t i = 0; !full && i < groups.size(); ++i) full = !(*groups[i] == *groupsBefore[i]);
  }
  // Steps of the earlier frame that found no match are gone; what lay beneath them must show
  // again.
  for (size_t j = 0; !full && j < before.size(); ++j) {
    if (matched[j] || before[j].kind == DrawOp::Kind::pushGroup || before[j].kind == DrawOp::Kind::popGroup) continue;
    const cairo_rectangle_int_t was = before[j].visibleBounds();
    cairo_region_union_rectangle(damage, &was);
  }
  // The area gathered so far is dropped, as the whole viewport replaces it.
  if (full) {
    cairo_region_destroy(damage);
    cairo_rectangle_int_t all{0, 0, width, height};
    damage = cairo_region_create_rectangle(&all);
  }
  // Nothing outside the screen is ever drawn.
  cairo_rectangle_int_t screen{0, 0, std::max(0, width), std::max(0, height)};
  cairo_region_intersect_rectangle(damage, &screen);
  std::vector<cairo_rectangle_int_t> rects;
  for (int i = 0; i < cairo_region_num_rectangles(damage); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(damage, i, &r);
    if (r.width > 0 && r.height > 0) rects.push_back(r);
  }
  cairo_region_destroy(damage);
  return rects;
}

namespace {

// Edges are half open: a rectangle at x 0 with width 10 does not meet one that starts at x 10.
bool intersects(const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool contains(const cairo_rectangle_int_t& outer, const cairo_rectangle_int_t& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// The last step outside opacity groups whose opaque pixels cover `area`
// (what lies beneath it there is hidden), or 0.
size_t firstVisibleStep(const std::vector<DrawOp>& ops, const cairo_rectangle_int_t& area, bool& covered) {
  // `covered` tells a covering step 0 from no covering step, as both return 0. Pictures within a
  // group do not count, because the group may be painted translucent. As the step returned lies
  // outside groups, a replay from there meets no closing step whose opening was skipped, provided
  // the steps are balanced.
  size_t first = 0;
  int depth = 0;
  covered = false;
  for (size_t i = 0; i < ops.size(); ++i) {
    const DrawOp& op = ops[i];
    if (op.kind == DrawOp::Kind::pushGroup) {
      ++depth;
    } else if (op.kind == DrawOp::Kind::popGroup) {
      --depth;
    } else if (depth == 0 && op.kind == DrawOp::Kind::picture && op.opaque && op.alpha >= 1 &&
               contains(op.visibleBounds(), area)) {
      first = i;
      covered = true;
    }
  }
  return first;
}

// A pixman view of a Cairo image surface's pixels (no copy).
pixman_image_t* pixmanView(cairo_surface_t* surface) {
  // The view borrows the surface's memory, so the surface must outlive it. For RGB24 the unused
  // byte is ignored instead of read as alpha; any other format is taken as ARGB32.
  cairo_format_t format = cairo_image_surface_get_format(surface);
  return pixman_image_create_bits(format == CAIRO_FORMAT_RGB24 ? PIXMAN_x8r8g8b8 : PIXMAN_a8r8g8b8,
                                  cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface),
                                  reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface)),
                                  cairo_image_surface_get_stride(surface));
}

}  // namespace

void FrameCompositor::repaint(cairo_surface_t* backing, const std::vector<DrawOp>& ops,
                              const std::vector<cairo_rectangle_int_t>& damageRects, const PixelSource& pixelSource) {
  // As a region, overlapping rectangles are merged. An empty list gives an empty clip, and nothing
  // is painted.
  cairo_region_t* damage = cairo_region_create_rectangles(damageRects.data(), static_cast<int>(damageRects.size()));
  cairo_rectangle_int_t extents;
  cairo_region_get_extents(damage, &extents);
  const int rects = cairo_region_num_rectangles(damage);
  std::vector<pixman_box32_t> boxes(static_cast<size_t>(rects));
  for (int i = 0; i < rects; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(damage, i, &r);
    // Pixman boxes hold two corners, the second one exclusive: x 10, y 20, width 30, height 40
    // becomes 10, 20, 40, 60.
    boxes[static_cast<size_t>(i)] = {r.x, r.y, r.x + r.width, r.y + r.height};
  }
  pixman_region32_t clip;
  pixman_region32_init_rects(&clip, boxes.data(), rects);

  // Opaque pictures at full opacity outside opacity groups, the common case,
  // go straight through pixman: one call each instead of Cairo's set-up.
  cairo_surface_flush(backing);
  pixman_image_t* target = pixmanView(backing);
  // This clip lets the calls below pass areas larger than the damage without touching pixels
  // outside it. Cairo gets the same rectangles as its own clip.
  pixman_image_set_clip_region32(target, &clip);
  CairoPtr cr(cairo_create(backing));
  for (int i = 0; i < rects; ++i)
    cairo_rectangle(cr.get(), boxes[static_cast<size_t>(i)].x1, boxes[static_cast<size_t>(i)].y1,
                    boxes[static_cast<size_t>(i)].x2 - boxes[static_cast<size_t>(i)].x1,
                    boxes[static_cast<size_t>(i)].y2 - boxes[static_cast<size_t>(i)].y1);
  cairo_clip(cr.get());
  bool covered = false;
  // The extents are the box around all damage. With 10 by 10 damage at x 0 and at x 90, a picture
  // must cover the full 100 by 10 to count as covering.
  const size_t first = firstVisibleStep(ops, extents, covered);
  // SRC replaces the old pixels; without it, translucent pictures would be blended onto the
  // previous frame.
  if (!covered) {
    pixman_color_t black{0, 0, 0, 0xffff};
    pixman_image_t* fill = pixman_image_create_solid_fill(&black);
    pixman_image_composite32(PIXMAN_OP_SRC, fill, nullptr, target, 0, 0, 0, 0, extents.x, extents.y, extents.width,
                             extents.height);
    pixman_image_unref(fill);
  }

  int groupDepth = 0;
  bool cairoDirty = false;  // pixman and Cairo must not interleave unflushed
  for (size_t index = first; index < ops.size(); ++index) {
    const DrawOp& op = ops[index];
    switch (op.kind) {
      case DrawOp::Kind::pushGroup:
        // Pixman may have written to the backing behind Cairo's back, so Cairo is told before it
        // goes on.
        cairo_surface_mark_dirty(backing);
        cairo_push_group(cr.get());
        ++groupDepth;
        break;
      case DrawOp::Kind::popGroup:
        // The finished group becomes the source and is painted once with the group's opacity, so
        // overlapping children do not show through each other.
        cairo_pop_group_to_source(cr.get());
        cairo_paint_with_alpha(cr.get(), op.alpha);
        --groupDepth;
        cairoDirty = true;
        break;
      case DrawOp::Kind::solid: {
        const cairo_rectangle_int_t area = op.visibleBounds();
        if (geometry::isEmpty(area) || !intersects(area, extents)) break;
        if (groupDepth > 0 || cairoDirty) {
          cairo_surface_flush(backing);
          cairoDirty = false;
        }
        // Multiplying by 0x101 widens 8 bits to pixman's 16 over the full range: 0x80 becomes
        // 0x8080 and 0xFF becomes 0xFFFF.
        pixman_color_t colour{static_cast<uint16_t>(((op.key >> 16) & 0xFF) * 0x101),
                              static_cast<uint16_t>(((op.key >> 8) & 0xFF) * 0x101),
                              static_cast<uint16_t>((op.key & 0xFF) * 0x101), 0xffff};
        pixman_image_t* solid = pixman_image_create_solid_fill(&colour);
        pixman_image_composite32(PIXMAN_OP_SRC, solid, nullptr, target, 0, 0, 0, 0, area.x, area.y, area.width,
                                 area.height);
        pixman_image_unref(solid);
        break;
      }
      case DrawOp::Kind::picture: {
        cairo_rectangle_int_t needed = geometry::intersect(op.visibleBounds(), extents);
        // The extents can span undamaged gaps; a picture lying wholly in one is dropped before its
        // pixels are asked for.
        if (geometry::isEmpty(needed) || cairo_region_contains_rectangle(damage, &needed) == CAIRO_REGION_OVERLAP_OUT)
          break;
        // The index comes from the address, so `op` must stay a reference into `ops`, not a copy.
        // The pixels returned last only until the next call and have to be used up within this
        // step.
        FramePixels pixels = pixelSource(static_cast<size_t>(&op - ops.data()), needed);
        if (!pixels.surface) break;
        cairo_rectangle_int_t area{pixels.x, pixels.y, cairo_image_surface_get_width(pixels.surface),
                                   cairo_image_surface_get_height(pixels.surface)};
        // The surface may reach beyond the step's clip, so it is cut again here.
        if (op.clipped) area = geometry::intersect(area, op.clip);
        if (geometry::isEmpty(area)) break;
        if (groupDepth == 0 && op.alpha >= 1) {
          if (cairoDirty) {
            cairo_surface_flush(backing);
            cairoDirty = false;
          }
          pixman_image_t* source = pixmanView(pixels.surface);
          // The source offset skips what was cut off: pixels placed at x 10 with an area starting
          // at x 25 are read from column 15.
          pixman_image_composite32(PIXMAN_OP_OVER, source, nullptr, target, area.x - pixels.x, area.y - pixels.y, 0,
                                   0, area.x, area.y, area.width, area.height);
          pixman_image_unref(source);
          break;
        }
        // Within a group Cairo draws to the group's own surface, which pixman has not touched, so
        // only the backing needs the mark.
        if (groupDepth == 0) cairo_surface_mark_dirty(backing);
        // Save and restore confine this step's clip, which would otherwise narrow all later Cairo
        // drawing.
        cairo_save(cr.get());
        cairo_rectangle(cr.get(), area.x, area.y, area.width, area.height);
        cairo_clip(cr.get());
        cairo_set_source_surface(cr.get(), pixels.surface, pixels.x, pixels.y);
        if (op.alpha >= 1)
          cairo_paint(cr.get());
        else
          cairo_paint_with_alpha(cr.get(), op.alpha);
        cairo_restore(cr.get());
        // Scratch pixels are reused by the next call: Cairo must not keep them.
        cairo_set_source_rgb(cr.get(), 0, 0, 0);
        cairoDirty = true;
        break;
      }
    }
  }
  cr.reset();
  pixman_image_unref(target);
  pixman_region32_fini(&clip);
  cairo_region_destroy(damage);
  // The last writes may have been pixman's, so Cairo is told of them before the surface goes back
  // to the caller.
  cairo_surface_mark_dirty(backing);
  cairo_surface_flush(backing);
}

}  // namespace qen
