/*
 * Checks a Package for internal consistency and prints each of its parts. validate_package runs
 * validate_outline and then validate_programs. validate_outline checks the tile count and then
 * runs the tile image, binding, host transfer, profile and allocation checks in that order. Every
 * check stops at the first problem and returns it as a PackageError. Other helpers derive a
 * binding's byte regions, and rebuild a compiler Schedule from the execution profile to estimate
 * run time.
 */
#include "yoru/package/package.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <variant>

#include "command.hpp"
#include "detail.hpp"

namespace yoru::package {

using detail::fail;
using detail::Hex;
using detail::inside_sram;

std::string PackageError::to_string() const {
  return "invalid package: " + message;
}

namespace {

// Tile images must be in strictly ascending tile order, which rules out two images for one tile.
// Within an image, segments must be non-empty, inside SRAM, in ascending address order and
// disjoint.
Result<void> validate_tile_images(const Package& package) {
  std::optional<std::uint16_t> previous_tile;
  for (const TileImage& image : package.tile_images) {
    if (image.tile >= package.tile_count)
      return fail("tile image for tile ", image.tile, " beyond tile count ", package.tile_count);
    if (previous_tile && image.tile <= *previous_tile)
      return fail("tile images are not in ascending tile order at tile ", image.tile);
    previous_tile = image.tile;
    const Segment* previous = nullptr;
    for (const Segment& segment : image.segments) {
      if (segment.bytes.empty())
        return fail("empty segment at ", Hex{segment.address}, " on tile ", image.tile);
      if (!inside_sram(segment.address, segment.bytes.size()))
        return fail("segment at ", Hex{segment.address}, " of ", segment.bytes.size(), " bytes on tile ",
                    image.tile, " lies outside tile SRAM");
      // A previous segment at 0x100 of 0x20 bytes ends at 0x120. A next segment at 0x110 overlaps
      // it, one at 0x80 is out of order, and one at 0x120 is accepted.
      if (previous && segment.address < previous->address + previous->bytes.size())
        return fail("segments at ", Hex{previous->address}, " and ", Hex{segment.address}, " on tile ",
                    image.tile, previous->address <= segment.address ? " overlap" : " are out of order");
      previous = &segment;
    }
  }
  return {};
}

}  // namespace

Result<void> detail::validate_bindings(const Package& package) {
  // The bytes the schedule allocated for a tensor at a tile and address: a binding's element type makes
  // its blocks exactly that large, so a type other than the plan's shows here. Only the bound places are
  // kept: a program has far more allocations than bound blocks.
  std::map<std::tuple<std::size_t, std::uint16_t, std::uint32_t>, std::optional<std::uint32_t>> allocated;
  for (const Binding& binding : package.bindings)
    for (const detail::Region& region : detail::binding_regions(binding))
      allocated.try_emplace({region.tensor.value, region.tile, region.address});
  // Only allocations at bound places are recorded, keeping the largest size seen there. A place no
  // allocation names stays empty and skips the size check below.
  for (const compiler::Allocation& allocation : package.allocations)
    if (const auto place = allocated.find({allocation.tensor.value, allocation.tile, allocation.address});
        place != allocated.end())
      place->second = std::max(place->second.value_or(0), allocation.size);
  // These views point into the package's binding names and stay valid while the package does.
  std::set<std::string_view> names;
  for (const Binding& binding : package.bindings) {
    if (binding.name.empty()) return fail("binding without a name");
    if (!names.insert(binding.name).second) return fail("binding ", binding.name, " is named twice");
    if (binding.shape.size() != 2) return fail("binding ", binding.name, " shape is not two-dimensional");
    if (!binding.row_shards.empty() && binding.element_type != ElementType::F16)
      return fail("binding ", binding.name, " holds row shards but is not F16");
    for (const detail::Region& region : detail::binding_regions(binding)) {
      // For a binding of shape [4, 8], a region with row_start 2 and rows 3 reaches row 5 > 4 and
      // fails.
      if (region.rows == 0 || region.columns == 0 || region.row_start + region.rows > binding.shape[0] ||
          region.column_start + region.columns > binding.shape[1])
        return fail("binding ", binding.name, " block of tensor ", region.tensor.value,
                    " lies outside its shape");
      if (region.tile >= package.tile_count)
        return fail("binding ", binding.name, " block on tile ", region.tile, " beyond tile count ",
                    package.tile_count);
      if (!inside_sram(region.address, region.bytes))
        return fail("binding ", binding.name, " block at ", Hex{region.address}, " on tile ", region.tile,
                    " lies outside tile SRAM");
      // This lookup always finds its key, because the first pass inserted every region of every
      // binding.
      const auto plan = allocated.find({region.tensor.value, region.tile, region.address});
      if (plan->second && *plan->second != region.bytes)
        return fail("binding ", binding.name, " block at ", Hex{region.address}, " on tile ", region.tile,
                    " holds ", region.bytes, " bytes as ", binding.element_type,
                    ", where its plan allocated ", *plan->second);
    }
  }
  return {};
}

namespace {

// Pages must lie on a real tile, be non-empty and fit in SRAM. Each call must then name an
// existing binding whose role matches its direction and whose host buffer covers every page it
// takes.
Result<void> validate_host_transfers(const Package& package) {
  for (const HostPage& page : package.host_pages) {
    if (page.tile >= package.tile_count || page.size == 0 || !inside_sram(page.address, page.size))
      return fail("host page at ", Hex{page.address}, " of ", page.size, " bytes on tile ", page.tile,
                  " lies outside tile SRAM");
  }
  // Calls take their pages in ascending, disjoint ranges, so checking them visits every page at most once.
  std::vector<std::uint64_t> buffer_bytes;
  // Buffer sizes are computed once per binding and indexed by call.binding.
  for (const Binding& binding : package.bindings) buffer_bytes.push_back(binding_bytes(binding));
  std::size_t pages_taken = 0;
  for (const HostCall& call : package.host_calls) {
    if (call.binding >= package.bindings.size())
      return fail("host call names binding ", call.binding, " of ", package.bindings.size());
    const Binding& binding = package.bindings[call.binding];
    const BindingRole expected =
        call.direction == HostDirection::ToDevice ? BindingRole::Input : BindingRole::Output;
    if (binding.role != expected)
      return fail("host call moves binding ", binding.name, " in the wrong direction");
    // A phase equal to phase_count is accepted; only larger phases fail.
    if (call.phase > package.phase_count)
      return fail("host call for binding ", binding.name, " at phase ", call.phase, " beyond phase count ",
                  package.phase_count);
    // The test is written as first_page <= size and page_count <= size - first_page so that
    // nothing overflows. With 10 pages, first_page 8 and page_count 3, 3 > 2 fails.
    if (call.first_page > package.host_pages.size() ||
        call.page_count > package.host_pages.size() - call.first_page)
      return fail("host call for binding ", binding.name, " names pages beyond the ",
                  package.host_pages.size(), " there are");
    if (call.first_page < pages_taken)
      return fail("host call for binding ", binding.name, " takes page ", call.first_page,
                  ", which an earlier call takes");
    // pages_taken is one past the last page of the previous call. Gaps between calls are allowed,
    // but going back is not.
    pages_taken = call.first_page + call.page_count;
    const std::uint64_t buffer = buffer_bytes[call.binding];
    for (std::size_t page = call.first_page; page < call.first_page + call.page_count; ++page) {
      const HostPage& host_page = package.host_pages[page];
      // This uses the same overflow-free form: the page's offset must not pass the buffer, and its
      // size must fit in what remains after that offset.
      if (host_page.host_offset > buffer || host_page.size > buffer - host_page.host_offset)
        return fail("host page ", page, " lies outside the host buffer of binding ", binding.name);
    }
  }
  return {};
}

// There must be exactly one program per tile, with programs[i] for tile i. Every step must check
// out and belong to a phase below phase_count. A step's message is prefixed with its tile.
Result<void> validate_programs(const Package& package) {
  if (package.programs.size() != package.tile_count)
    return fail(package.programs.size(), " tile programs for ", package.tile_count, " tiles");
  for (std::size_t tile = 0; tile < package.programs.size(); ++tile) {
    const compiler::LoweredTileProgram& program = package.programs[tile];
    if (program.tile != tile) return fail("program ", tile, " is for tile ", program.tile);
    for (const compiler::LoweredTileStep& step : program.steps) {
      const Result<std::size_t> phase = detail::validated_step_phase(step);
      if (!phase) return fail("tile ", tile, ": ", phase.error().message);
      if (*phase >= package.phase_count)
        return fail("tile ", tile, " step at phase ", *phase, " beyond phase count ", package.phase_count);
    }
  }
  return {};
}

// Checks configuration write tiles, requires one execution profile entry and one live-bytes entry
// per phase, and checks the tile of the last tile_peak_bytes entry. For a map ordered by tile,
// that last entry holds the largest tile.
Result<void> validate_profiles(const Package& package) {
  for (const ConfigurationWrite& write : package.configuration_writes) {
    if (write.tile >= package.tile_count)
      return fail("configuration write for tile ", write.tile, " beyond tile count ", package.tile_count);
  }
  if (package.execution_profile.size() != package.phase_count)
    return fail("execution profile has ", package.execution_profile.size(), " phases of ",
                package.phase_count);
  if (package.memory_profile.phase_live_bytes.size() != package.phase_count)
    return fail("memory profile has ", package.memory_profile.phase_live_bytes.size(), " phases of ",
                package.phase_count);
  if (!package.memory_profile.tile_peak_bytes.empty() &&
      package.memory_profile.tile_peak_bytes.rbegin()->first >= package.tile_count)
    return fail("memory profile names tile ", package.memory_profile.tile_peak_bytes.rbegin()->first,
                " beyond tile count ", package.tile_count);
  return {};
}

// An exchange-staging allocation must also stage for a phase below phase_count.
Result<void> validate_allocations(const Package& package) {
  for (const compiler::Allocation& allocation : package.allocations) {
    if (allocation.tile >= package.tile_count)
      return fail("allocation of tensor ", allocation.tensor.value, " on tile ", allocation.tile,
                  " beyond tile count ", package.tile_count);
    if (!inside_sram(allocation.address, allocation.size))
      return fail("allocation of tensor ", allocation.tensor.value, " at ", Hex{allocation.address}, " of ",
                  allocation.size, " bytes on tile ", allocation.tile, " lies outside tile SRAM");
    const auto* staging = std::get_if<compiler::AllocationKind::ExchangeStaging>(&allocation.kind.value);
    if (staging && staging->phase >= package.phase_count)
      return fail("allocation of tensor ", allocation.tensor.value, " on tile ", allocation.tile,
                  " stages for phase ", staging->phase, " beyond phase count ", package.phase_count);
  }
  return {};
}

}  // namespace

// Row shards always start at column 0. Bytes are element size × rows × columns, so with element
// size e a block of 4 rows by 8 columns takes 32e bytes.
std::vector<detail::Region> detail::binding_regions(const Binding& binding) {
  const std::uint64_t element = element_bytes(binding.element_type);
  std::vector<Region> regions;
  regions.reserve(binding.blocks.size() + binding.row_shards.size());
  for (const compiler::BlockPlacement& block : binding.blocks)
    regions.push_back(Region{block.tensor, block.tile, block.address, block.row_start, block.rows,
                             block.column_start, block.columns, element * block.rows * block.columns});
  for (const compiler::rowwise::RowShardPlacement& shard : binding.row_shards)
    regions.push_back(Region{shard.tensor, shard.tile, shard.address, shard.row_start, shard.rows, 0,
                             shard.columns, element * shard.rows * shard.columns});
  return regions;
}

// This sum is the host buffer size that host pages are checked against.
std::uint64_t binding_bytes(const Binding& binding) {
  std::uint64_t total = 0;
  for (const detail::Region& region : detail::binding_regions(binding)) total += region.bytes;
  return total;
}

// Programs are checked only after the outline passes, so a message about programs comes from a
// package whose outline is sound.
Result<void> validate_package(const Package& package) {
  if (Result<void> checked = detail::validate_outline(package); !checked) return checked;
  return validate_programs(package);
}

Result<void> detail::validate_outline(const Package& package) {
  if (package.tile_count == 0) return fail("package has no tiles");
  // The checks run in this order, and the first failure is returned.
  for (const auto check : {validate_tile_images, detail::validate_bindings, validate_host_transfers,
                           validate_profiles, validate_allocations}) {
    if (Result<void> checked = check(package); !checked) return checked;
  }
  return {};
}

// Only the tile count, the phases and the allocations are filled in. Each compute phase gets an
// OpId equal to its phase index and nothing else.
compiler::Schedule schedule_of(const Package& package) {
  compiler::Schedule schedule;
  schedule.tile_count = package.tile_count;
  schedule.phases.reserve(package.execution_profile.size());
  for (std::size_t phase = 0; phase < package.execution_profile.size(); ++phase) {
    if (package.execution_profile[phase].kind == PhaseKind::Exchange)
      schedule.phases.emplace_back(compiler::Phase::Exchange{});
    else
      schedule.phases.emplace_back(compiler::Phase::Compute{compiler::OpId{phase}, {}});
  }
  schedule.allocations = package.allocations;
  return schedule;
}

compiler::Result<compiler::RunTimeEstimate> run_time_estimate(const Package& package,
                                                              const compiler::MachineRates& rates) {
  return compiler::estimate_run_time(schedule_of(package), package.programs,
                                     exchange_work(package.execution_profile), rates);
}

// Only exchange phases with at least one busy tile get an entry. Compute phases and idle exchanges
// are absent from the result.
compiler::ExchangeWorkByPhase exchange_work(std::span<const PhaseProfile> profile) {
  compiler::ExchangeWorkByPhase exchanges;
  for (std::size_t phase = 0; phase < profile.size(); ++phase)
    if (profile[phase].kind == PhaseKind::Exchange && profile[phase].busy_tiles > 0)
      exchanges[phase] = {profile[phase].estimated_cycles, profile[phase].words_moved,
                          profile[phase].busiest_tile_words, profile[phase].busy_tiles};
  return exchanges;
}

namespace {

// The separator is empty before the first item and ", " after it, so three items print as [1, 2,
// 3] and no items print as [].
template <typename Items, typename WriteItem>
std::ostream& write_list(std::ostream& out, const Items& items, WriteItem write_item) {
  out << '[';
  const char* separator = "";
  for (const auto& item : items) {
    write_item(out << separator, item);
    separator = ", ";
  }
  return out << ']';
}

template <typename Items>
std::ostream& write_list(std::ostream& out, const Items& items) {
  return write_list(out, items, [](std::ostream& o, const auto& item) { o << item; });
}

}  // namespace

// Compares every listed field member by member. A field added to Package must be added here too,
// or it will not affect equality.
bool Package::operator==(const Package& other) const {
  return tile_count == other.tile_count && phase_count == other.phase_count &&
         tile_images == other.tile_images && bindings == other.bindings && host_pages == other.host_pages &&
         host_calls == other.host_calls && programs == other.programs &&
         configuration_writes == other.configuration_writes && execution_profile == other.execution_profile &&
         memory_profile == other.memory_profile && allocations == other.allocations;
}

std::ostream& operator<<(std::ostream& out, const PackageError& error) {
  return out << "PackageError(\"" << error.message << "\")";
}

std::ostream& operator<<(std::ostream& out, BindingRole role) {
  // Indexes the names by the enumerator's value, so Input, Output and Weight must be 0, 1 and 2 in
  // this order.
  constexpr const char* names[] = {"Input", "Output", "Weight"};
  return out << names[static_cast<int>(role)];
}

std::ostream& operator<<(std::ostream& out, const Binding& b) {
  out << "Binding { name: \"" << b.name << "\", role: " << b.role << ", element_type: " << b.element_type
      << ", shape: ";
  write_list(out, b.shape) << ", element_order: " << b.element_order << ", blocks: ";
  write_list(out, b.blocks) << ", row_shards: ";
  return write_list(out, b.row_shards) << " }";
}

std::ostream& operator<<(std::ostream& out, const Segment& segment) {
  // Prints the segment's byte count, not its bytes.
  return out << "Segment { address: " << segment.address << ", bytes: " << segment.bytes.size() << " bytes }";
}

std::ostream& operator<<(std::ostream& out, const TileImage& image) {
  out << "TileImage { tile: " << image.tile << ", segments: ";
  return write_list(out, image.segments) << " }";
}

std::ostream& operator<<(std::ostream& out, HostDirection direction) {
  return out << (direction == HostDirection::ToDevice ? "ToDevice" : "FromDevice");
}

std::ostream& operator<<(std::ostream& out, const HostPage& page) {
  return out << "HostPage { tile: " << page.tile << ", address: " << page.address << ", size: " << page.size
             << ", host_offset: " << page.host_offset << " }";
}

std::ostream& operator<<(std::ostream& out, const HostCall& call) {
  return out << "HostCall { direction: " << call.direction << ", binding: " << call.binding
             << ", phase: " << call.phase << ", first_page: " << call.first_page
             << ", page_count: " << call.page_count << " }";
}

std::ostream& operator<<(std::ostream& out, const ConfigurationWrite& write) {
  return out << "ConfigurationWrite { tile: " << write.tile << ", register_number: " << write.register_number
             << ", value: " << write.value << " }";
}

std::ostream& operator<<(std::ostream& out, PhaseKind kind) {
  return out << (kind == PhaseKind::Exchange ? "Exchange" : "Compute");
}

std::ostream& operator<<(std::ostream& out, const PhaseProfile& profile) {
  return out << "PhaseProfile { kind: " << profile.kind << ", estimated_cycles: " << profile.estimated_cycles
             << ", words_moved: " << profile.words_moved
             << ", busiest_tile_words: " << profile.busiest_tile_words
             << ", busy_tiles: " << profile.busy_tiles << " }";
}

std::ostream& operator<<(std::ostream& out, const MemoryProfile& profile) {
  out << "MemoryProfile { tile_peak_bytes: ";
  // Each tile_peak_bytes entry prints as "tile: bytes".
  write_list(out, profile.tile_peak_bytes,
             [](std::ostream& o, const auto& entry) { o << entry.first << ": " << entry.second; });
  out << ", phase_live_bytes: ";
  return write_list(out, profile.phase_live_bytes) << " }";
}

std::ostream& operator<<(std::ostream& out, const Package& p) {
  out << "Package { tile_count: " << p.tile_count << ", phase_count: " << p.phase_count << ", tile_images: ";
  write_list(out, p.tile_images) << ", bindings: ";
  write_list(out, p.bindings) << ", host_pages: ";
  write_list(out, p.host_pages) << ", host_calls: ";
  write_list(out, p.host_calls) << ", programs: ";
  write_list(out, p.programs) << ", configuration_writes: ";
  write_list(out, p.configuration_writes) << ", execution_profile: ";
  write_list(out, p.execution_profile) << ", memory_profile: " << p.memory_profile << ", allocations: ";
  return write_list(out, p.allocations) << " }";
}

}  // namespace yoru::package
