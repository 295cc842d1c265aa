#pragma once

// The HTML report: one self-contained page (no scripts, nothing fetched) whose SVG pictures show where SRAM
// goes on which tile over the phases (shaded against the tile's SRAM), what the fabric does in each
// exchange epoch (the most expensive ones group by group), the exchange cycles of every phase and the tiles
// with the highest peak SRAM, with tables of the figures that matter. Phases are named by what their
// kernels do and tensors by the bindings that place them.

#include <string>

#include "compilation.hpp"
#include "summary.hpp"

namespace yoru::tool {

/// The page for `compilation`. Many tiles are drawn as bands and many phases as runs of phases, so the page
/// stays small for board-sized programs.
std::string html_report(const Compilation& compilation, const Summary& summary);

}  // namespace yoru::tool
