#pragma once

// The HTML report: one self-contained page (no scripts, nothing fetched) whose SVG pictures show where SRAM
// goes on which tile over the phases, what the fabric does in each exchange epoch, the exchange cycles of
// every phase and the tiles with the highest peak SRAM.

#include <string>

#include "compilation.hpp"
#include "summary.hpp"

namespace yoru::tool {

/// The page for `compilation`. Many tiles are drawn as bands and many phases as runs of phases, so the page
/// stays small for board-sized programs.
std::string html_report(const Compilation& compilation, const Summary& summary);

}  // namespace yoru::tool
