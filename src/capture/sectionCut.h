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
// Pages captured together take their screenshots at once as far as the
// shot memory allows: a screenshot claims what holding, decoding and cutting
// it takes (8 bytes a pixel of its clip) from SHOT_MEMORY_BUDGET and holds it until its pieces
// are encoded, so the browser's base64, the decoded pictures and the pieces
// of the pages photographed together stay within a bound; a screenshot
// larger than the whole budget is taken alone. A page that had to wait
// reads its children's boxes again before it is photographed.
inline constexpr std::size_t SHOT_MEMORY_BUDGET = 64u << 20;
AsyncBudget& shot_memory();
std::size_t shot_memory_units(const Box& clip);
struct CutShots {
    std::optional<std::vector<std::string>> shots;
    std::string why_not;
};
awaitable<CutShots> take_cut_screenshots(PagePtr page, ElementPtr container, std::vector<ElementPtr> children);

}  // namespace qp::capture
