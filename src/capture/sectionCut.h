// One screenshot for all the sections of a container: the browser
// photographs the area holding every child div once, encoding for speed; the
// service decodes that picture once, cuts it into the children's boxes
// (whole pixels, rounded as an element screenshot rounds them) and encodes
// each piece as PNG on the picture workers, a pool of as many threads as the
// machine has cores.
//
// Only where one picture shows what each child's own screenshot would: a
// page with fixed or sticky elements (they move against the page while the
// per-section captures scroll), a child cut off by a box that scrolls or
// clips, pictures still waiting to be loaded lazily, a child with no size,
// or a viewport that grows after the first child is photographed section by
// section as before.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture/asyncKit.h"
#include "capture/driver.h"

namespace qp::capture {

struct CutPlan {
    Box clip;                 // the one screenshot, document coordinates, whole pixels
    std::vector<Box> pieces;  // each child's screenshot box inside the clip, whole pixels
};

// The plan for children whose screenshot boxes (screenshot_clip, document
// coordinates) are given; at least one.
CutPlan plan_cut(const std::vector<Box>& child_clips);

// The largest area photographed in one piece; beyond it, section by section.
inline constexpr double MAX_CUT_PIXELS = 16.0 * 1024 * 1024;
inline constexpr double MAX_CUT_SIDE = 16384;

// Decodes the browser's PNG (base64) of plan.clip and encodes each piece as
// PNG, base64, in child order, on the picture workers. Throws when the
// picture cannot be decoded or is not the size of the clip.
awaitable<std::vector<std::string>> cut_into_pieces(std::string shot_base64, CutPlan plan);

// The whole capture of the children of `container` in one screenshot, or why
// not (the children are then photographed one by one). Enlarges the viewport
// for a tall first child as the section-by-section capture does.
//
// The screenshot is taken only when one of the SHOT_TURNS turns is free, and
// the turn is held until its pieces are encoded: the pages captured together
// never hold more than that many screenshots (the browser's base64, then the
// decoded picture) at once. A page that had to wait for its turn reads its
// children's boxes again before it is photographed.
// One turn: the pieces of one picture already keep every picture worker
// busy, and a second turn measured no faster while holding a second
// screenshot.
inline constexpr std::size_t SHOT_TURNS = 1;
AsyncSemaphore& shot_turns();
struct CutShots {
    std::optional<std::vector<std::string>> shots;
    std::string why_not;
};
awaitable<CutShots> take_cut_screenshots(PagePtr page, ElementPtr container, std::vector<ElementPtr> children);

}  // namespace qp::capture
