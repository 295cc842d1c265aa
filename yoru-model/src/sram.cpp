/*
 * Holds each tile's SRAM as a table of fixed-size pages that are allocated on their first write. A
 * page never written, or a tile never written at all, reads as zeros. Both read and write first
 * pass check and then walk the range in page-sized chunks. resident_bytes measures the pages
 * allocated, not the bytes written.
 */
#include "yoru/model/sram.hpp"

#include <algorithm>
#include <sstream>

namespace yoru::model {

// Tiles start with empty page tables; write sizes a tile's table the first time that tile is
// written.
BoardSram::BoardSram(std::size_t tile_count) : tiles_(tile_count) {}

Result<void> BoardSram::check(std::uint16_t tile, std::uint32_t address, std::size_t size) const {
  // contains decides whether the range fits; the error gives the address in hex.
  if (tile >= tiles_.size() || !contains(address, size)) {
    std::ostringstream text;
    text << "tile " << tile << " has no SRAM at 0x" << std::hex << address << std::dec << " for " << size
         << " bytes";
    return std::unexpected(ModelError::program(text.str()));
  }
  return {};
}

Result<void> BoardSram::read(std::uint16_t tile, std::uint32_t address, std::span<std::byte> out) const {
  if (auto checked = check(tile, address, out.size()); !checked) return checked;
  const auto& pages = tiles_[tile];
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    // Each chunk runs to the end of its page or to the end of the request. A read starting 16
    // bytes before a page boundary for 40 bytes copies 16 and then 24.
    const std::uint32_t offset = at % PAGE_BYTES;
    const std::size_t length = std::min<std::size_t>(PAGE_BYTES - offset, out.size() - done);
    const std::size_t page = at / PAGE_BYTES;
    // A page past the table, because the tile was never written, or a null page reads as zeros.
    if (page < pages.size() && pages[page])
      std::copy_n(pages[page]->begin() + offset, length, out.begin() + done);
    else
      std::fill_n(out.begin() + done, length, std::byte{0});
    done += length;
  }
  return {};
}

Result<void> BoardSram::write(std::uint16_t tile, std::uint32_t address, std::span<const std::byte> bytes) {
  if (auto checked = check(tile, address, bytes.size()); !checked) return checked;
  auto& pages = tiles_[tile];
  // The table covers every page below SRAM_LIMIT at once, but each page is still created only when
  // something writes to it.
  if (pages.empty()) pages.resize(SRAM_LIMIT / PAGE_BYTES);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::uint32_t offset = at % PAGE_BYTES;
    const std::size_t length = std::min<std::size_t>(PAGE_BYTES - offset, bytes.size() - done);
    auto& page = pages[at / PAGE_BYTES];
    if (!page) {
      page = std::make_unique<Page>();
      // New pages are zeroed, so their unwritten bytes read the same as an absent page.
      page->fill(std::byte{0});
    }
    std::copy_n(bytes.begin() + done, length, page->begin() + offset);
    done += length;
  }
  return {};
}

std::size_t BoardSram::resident_bytes() const {
  std::size_t pages = 0;
  for (const auto& tile : tiles_)
    pages += static_cast<std::size_t>(
        std::ranges::count_if(tile, [](const auto& page) { return page != nullptr; }));
  // Whole pages count in full, so a single written byte counts as PAGE_BYTES.
  return pages * PAGE_BYTES;
}

}  // namespace yoru::model
