#pragma once

// The application package: a compiled program as one loadable image. It carries each tile's initial SRAM
// contents, where every input, output and weight lives, how the host streams inputs in and outputs out,
// the lowered per-tile programs, device configuration writes, the program's execution and memory
// profiles and every reservation of tile SRAM with its lifetime. On disk it is one checked file: a 56-byte
// header (the signature "\x89YORU21\n", the format version, flags, the size of the contents and their
// SHA-256 digest) and then one Cap'n Proto message whose SRAM contents are stored once per distinct byte
// string, named by SHA-256 digest and zstd-compressed where that is smaller; each tile's program, its
// commands' metadata and the allocations are messages of their own inside it, compressed the same way.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "yoru/compiler/elements.hpp"
#include "yoru/compiler/estimate.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/compiler/policy.hpp"
#include "yoru/compiler/rowwise/row_shard.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::package {

/// The format version this library writes and the only one it reads.
inline constexpr std::uint32_t FORMAT_VERSION = 4;

/// A tile's SRAM address space ends here; no segment, block, page or address reaches beyond it.
inline constexpr std::uint32_t TILE_SRAM_LIMIT = compiler::YORU21_HIGHEST_DATA_LIMIT;

/// Why a package could not be built, written or read.
struct PackageError {
  std::string message;

  /// The display text, for example "invalid package: unsupported format version 7".
  std::string to_string() const;

  bool operator==(const PackageError&) const = default;
};

template <typename T>
using Result = std::expected<T, PackageError>;

/// What a binding is to the host: data it supplies before the run, data it collects after, or data
/// the package itself carries in the tile images.
enum class BindingRole { Input, Output, Weight };

/// Element format of a bound tensor, and the order of the elements inside each of its blocks: the same
/// types the device model reads them with.
using compiler::BlockOrder;
using compiler::element_bytes;
using compiler::ElementType;

/// A named tensor of the program and the tiles its blocks and row shards live on. Its host buffer is its
/// blocks in placement order, then its row shards in placement order, each one's rows × columns elements
/// in `element_order`.
struct Binding {
  std::string name;
  BindingRole role = BindingRole::Input;
  ElementType element_type = ElementType::F16;
  /// Rows and columns of the whole tensor.
  std::vector<std::uint32_t> shape;
  /// The element order inside each block (stored under the kernel library's name, "rows" or "panels").
  BlockOrder element_order = BlockOrder::Rows;
  std::vector<compiler::BlockPlacement> blocks;
  /// Consecutive FP16 rows per tile; only an F16 binding holds them.
  std::vector<compiler::rowwise::RowShardPlacement> row_shards;

  bool operator==(const Binding&) const = default;
};

/// Bytes of `binding`'s host buffer (its blocks and row shards together).
std::uint64_t binding_bytes(const Binding& binding);

/// Initial contents of [address, address + bytes.size()) of one tile's SRAM.
struct Segment {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Segment&) const = default;
};

/// One tile's initial SRAM contents: segments ascending by address, never overlapping.
struct TileImage {
  std::uint16_t tile = 0;
  std::vector<Segment> segments;
  bool operator==(const TileImage&) const = default;
};

enum class HostDirection { ToDevice, FromDevice };

/// A region of tile SRAM the host fills or drains, and where its bytes sit in the binding's host buffer.
struct HostPage {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t host_offset = 0;
  bool operator==(const HostPage&) const = default;
};

/// The host moves a binding's pages [first_page, first_page + page_count) before phase `phase` runs
/// (after the last phase when `phase` is the phase count): inputs to the device, outputs from it.
struct HostCall {
  HostDirection direction = HostDirection::ToDevice;
  /// Index into `Package::bindings`.
  std::size_t binding = 0;
  std::size_t phase = 0;
  std::size_t first_page = 0;
  std::size_t page_count = 0;
  bool operator==(const HostCall&) const = default;
};

/// A value the loader writes to a tile's configuration register before the program starts.
struct ConfigurationWrite {
  std::uint16_t tile = 0;
  std::uint32_t register_number = 0;
  std::uint32_t value = 0;
  bool operator==(const ConfigurationWrite&) const = default;
};

enum class PhaseKind { Exchange, Compute };

/// What one phase costs. Exchange cycles are the longest tile program of the phase; compute cycles are
/// the run-time estimate's at the nominal rates (its slowest tile plus the barrier).
struct PhaseProfile {
  PhaseKind kind = PhaseKind::Compute;
  std::uint64_t estimated_cycles = 0;
  /// Words delivered to receiving tiles, a multicast counted once per destination.
  std::uint64_t words_moved = 0;
  /// The most words one tile sends or receives in an exchange phase.
  std::uint64_t busiest_tile_words = 0;
  /// Tiles that send or receive in an exchange phase.
  std::uint32_t busy_tiles = 0;
  bool operator==(const PhaseProfile&) const = default;
};

struct MemoryProfile {
  /// Per tile with allocations, the most bytes live on it at any one phase (an alias adds none to the
  /// storage it names).
  std::map<std::uint16_t, std::uint64_t> tile_peak_bytes;
  /// Per phase, the bytes live on all tiles together.
  std::vector<std::uint64_t> phase_live_bytes;
  bool operator==(const MemoryProfile&) const = default;
};

/// A compiled program with everything needed to load and run it.
struct Package {
  std::uint16_t tile_count = 0;
  std::size_t phase_count = 0;
  /// Ascending by tile; tiles without initial contents have none.
  std::vector<TileImage> tile_images;
  std::vector<Binding> bindings;
  std::vector<HostPage> host_pages;
  std::vector<HostCall> host_calls;
  /// The entry points: one lock-step program per tile, index = tile. Their compute steps view the commands
  /// of `kernel_commands`, so they must not outlive them.
  std::vector<compiler::LoweredTileProgram> programs;
  /// The kernel commands the programs' compute steps view, owned here so that a package read back or built
  /// does not depend on the schedule it came from.
  std::shared_ptr<const std::deque<compiler::KernelCommand>> kernel_commands;
  std::vector<ConfigurationWrite> configuration_writes;
  /// One per phase.
  std::vector<PhaseProfile> execution_profile;
  MemoryProfile memory_profile;
  /// The schedule's reservations of tile SRAM, in its order: a run sizes each kernel operand's buffer from
  /// them and the memory picture draws them.
  std::vector<compiler::Allocation> allocations;

  /// Compares contents; where the viewed commands are held does not matter.
  bool operator==(const Package& other) const;
};

/// Limits a reader holds an untrusted package to.
struct ReadOptions {
  /// The most bytes reading may take: the file, blob contents, SRAM images, unpacked programs, copied
  /// kernel keys and allocations together.
  std::uint64_t memory_limit = std::uint64_t{1} << 30;
};

/// What a summary of a package takes, read at a fraction of the cost of the whole: the package without its
/// SRAM images and programs, and what the programs add up to, gathered step by step without holding them.
struct PackageOutline {
  /// Everything but `tile_images`, `programs` and `kernel_commands`, which stay empty.
  Package package;
  /// Steps of the first tile's program (every tile's program has as many).
  std::size_t program_steps = 0;
  /// Kernel commands by operation.
  std::map<std::string, std::size_t> kernels;
  /// Tiles whose program runs a kernel.
  std::set<std::uint16_t> computing_tiles;
  /// The run-time estimate at the nominal rates, equal to `run_time_estimate` of the whole package.
  compiler::Result<compiler::RunTimeEstimate> estimate;
};

/// Packages `schedule` with its lowered `programs`: every weight binding's host buffer (`weights`, by
/// binding name) becomes SRAM segments at its blocks, every input gets a host call before the first
/// phase and every output one after the last, and the profiles are taken from the schedule and the
/// programs; the schedule's allocations are carried as they are. Fails on a missing, surplus or wrongly sized
/// weight buffer and on anything `validate_package` rejects.
Result<Package> build_package(const compiler::Schedule& schedule,
                              std::span<const compiler::LoweredTileProgram> programs,
                              std::vector<Binding> bindings,
                              const std::map<std::string, std::vector<std::uint8_t>>& weights);

/// The execution profile of the package of `schedule` and its lowered `programs`, as `build_package` takes
/// it: per phase, exchange phases cost their longest tile program and move their transfers' words; compute
/// phases cost what the run-time estimate gives them.
Result<std::vector<PhaseProfile>> execution_profile(const compiler::Schedule& schedule,
                                                    std::span<const compiler::LoweredTileProgram> programs);

/// The memory profile of the package of `schedule`, as `build_package` takes it: bytes live per tile and
/// per phase, from the allocations' lifetimes clipped to the program; an alias names bytes its home already
/// counts.
MemoryProfile memory_profile(const compiler::Schedule& schedule);

/// Checks that every tile, address, index and size in `package` is in range and consistent: segments
/// inside tile SRAM without overlap, bindings and pages inside SRAM, every binding block or row shard of
/// exactly the bytes the schedule allocated for it where an allocation of its tensor starts at its address
/// (so its element type is the plan's), calls naming existing bindings and
/// pages, one program per tile, profiles of one entry per phase, allocations inside tile SRAM with
/// staging phases among the phases.
Result<void> validate_package(const Package& package);

/// The schedule as far as the package keeps it: its tile count, one phase per execution-profile entry of
/// that kind (exchange phases without transfers, compute phases without commands, each numbered as its
/// own op) and its allocations. With the package's programs this is what a run on the device model takes.
compiler::Schedule schedule_of(const Package& package);

/// The run-time estimate of the package's programs at `rates`, equal to the one of the compilation it was
/// built from: exchange phases as the execution profile records them, compute phases from the programs'
/// commands. Fails as `compiler::estimate_run_time` does.
compiler::Result<compiler::RunTimeEstimate> run_time_estimate(const Package& package,
                                                              const compiler::MachineRates& rates = {});
/// The exchange work an execution profile records, as `compiler::estimate_run_time` takes it.
compiler::ExchangeWorkByPhase exchange_work(std::span<const PhaseProfile> profile);

/// The package as one file: its header, then one Cap'n Proto message; equal packages give identical bytes.
/// Fails when `validate_package` does.
Result<std::vector<std::uint8_t>> write_package(const Package& package);
/// Writes the file to `path`, replacing it, without holding the file's bytes whole in memory.
Result<void> write_package(const Package& package, const std::filesystem::path& path);

/// Reads a package, trusting nothing: the header must carry the signature, this library's format version,
/// no flags and the size of what follows, and the SHA-256 digest of what follows must match, or nothing
/// decoded is given back (so any single flipped bit is refused as damage); the message and the messages
/// packed in it are read under traversal and nesting limits, every blob's and packed message's size is
/// bounded by `options` (a blob's also by the message's header), a blob's digest is checked, every reference
/// must resolve and the result must pass `validate_package`.
Result<Package> read_package(std::span<const std::uint8_t> bytes, const ReadOptions& options = {});
/// Reads the package in the file at `path`; a file that does not begin like a package is refused before it
/// is read whole, and the file's bytes are held once.
Result<Package> read_package(const std::filesystem::path& path, const ReadOptions& options = {});

/// Reads the outline of a package, trusting nothing as `read_package` does: the whole file is checked
/// against its digest and what the outline holds is validated, but the SRAM contents stay packed, the
/// commands' metadata is not read and no program is held.
Result<PackageOutline> read_package_outline(std::span<const std::uint8_t> bytes,
                                            const ReadOptions& options = {});
Result<PackageOutline> read_package_outline(const std::filesystem::path& path,
                                            const ReadOptions& options = {});

std::ostream& operator<<(std::ostream& out, const PackageError& error);
std::ostream& operator<<(std::ostream& out, BindingRole role);
std::ostream& operator<<(std::ostream& out, const Binding& binding);
std::ostream& operator<<(std::ostream& out, const Segment& segment);
std::ostream& operator<<(std::ostream& out, const TileImage& image);
std::ostream& operator<<(std::ostream& out, HostDirection direction);
std::ostream& operator<<(std::ostream& out, const HostPage& page);
std::ostream& operator<<(std::ostream& out, const HostCall& call);
std::ostream& operator<<(std::ostream& out, const ConfigurationWrite& write);
std::ostream& operator<<(std::ostream& out, PhaseKind kind);
std::ostream& operator<<(std::ostream& out, const PhaseProfile& profile);
std::ostream& operator<<(std::ostream& out, const MemoryProfile& profile);
std::ostream& operator<<(std::ostream& out, const Package& package);

}  // namespace yoru::package
