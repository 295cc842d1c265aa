/*
 * Serialises a Package into a Cap'n Proto message placed behind a fixed-size file header that
 * records the message length and its SHA-256 digest. build_message fills the root in order: header
 * counts, tile image segments deduplicated through a blob table, bindings with host pages and
 * calls, per-tile programs packed as separate messages, profiles, and allocations. Kernel keys and
 * exchange rows are interned while the tiles are walked, so steps refer to them by index, and both
 * tables are emitted only after every tile is done. Both write_package overloads validate first.
 * One serialises into a vector after reserved header room; the other streams the message twice,
 * into a digest and then into the file.
 */
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "blob.hpp"
#include "command.hpp"
#include "detail.hpp"
#include "frame.hpp"
#include "packed.hpp"
#include "yoru/package/package.hpp"

namespace yoru::package {

using compiler::LoweredTileStep;
using compiler::SpecializationKey;
using detail::fail;

namespace {

template <typename Builder, typename Items>
void set_list(Builder list, const Items& items) {
  // The list must already have been initialised with at least items.size() entries; each element
  // is copied to the same index.
  for (std::size_t i = 0; i < items.size(); ++i) list.set(i, items[i]);
}

/// Stores each distinct byte string once, in order of first use, zstd-compressed when that is smaller.
class BlobTable {
 public:
  // The prospective index is the current blob count, so it is only used up when the digest is new;
  // adding A, B, A returns 0, 1, 0 and stores two blobs, compressing each distinct string once.
  std::uint32_t add(std::span<const std::uint8_t> bytes) {
    const detail::Digest digest = detail::sha256(bytes);
    // Because the index equals blobs_.size() before the push, positions in blobs_ always match the
    // indices handed out.
    const auto [found, inserted] = index_.try_emplace(digest, static_cast<std::uint32_t>(blobs_.size()));
    if (inserted)
      blobs_.push_back(
          {digest, static_cast<std::uint32_t>(bytes.size()), detail::smaller_of(compressor_, bytes)});
    return found->second;
  }

  // `out` must hold size() entries, so call this after the last add; blobBytes sums uncompressed
  // sizes, so blobs of 100 and 40 bytes give 140 however small their stored forms are.
  void encode(wire::Header::Builder header, capnp::List<wire::Blob>::Builder out) const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < blobs_.size(); ++i) {
      const Blob& blob = blobs_[i];
      out[i].setDigest(kj::arrayPtr(blob.digest.data(), blob.digest.size()));
      out[i].setEncoding(blob.stored.compressed ? wire::Blob::Encoding::ZSTD : wire::Blob::Encoding::RAW);
      // The uncompressed length is written even for ZSTD entries, alongside the stored bytes.
      out[i].setSize(blob.size);
      out[i].setData(kj::arrayPtr(blob.stored.data.data(), blob.stored.data.size()));
      total += blob.size;
    }
    header.setBlobBytes(total);
  }

  std::size_t size() const { return blobs_.size(); }

 private:
  struct Blob {
    detail::Digest digest;
    std::uint32_t size = 0;
    detail::Stored stored;
  };
  detail::Compressor compressor_;
  // Deduplication is by digest alone: two inputs with the same digest share one entry.
  std::map<detail::Digest, std::uint32_t> index_;
  std::vector<Blob> blobs_;
};

/// Numbers distinct values in order of first use; `Less` orders them without copying.
template <typename Value, typename Less = std::less<>>
class Interner {
 public:
  // Looking up before pushing avoids copying a value already present; a new value gets index size
  // − 1, and a copy is kept in both the map and the vector.
  std::uint32_t add(const Value& value) {
    const auto found = index_.find(value);
    if (found != index_.end()) return found->second;
    values_.push_back(value);
    return index_.emplace(value, static_cast<std::uint32_t>(values_.size() - 1)).first->second;
  }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::map<Value, std::uint32_t, Less> index_;
  std::vector<Value> values_;
};

/// Orders kernel keys field by field.
struct KernelKeyLess {
  // std::tie compares lexicographically, so keys equal in these five fields intern to the same
  // kernel index; no other field takes part.
  bool operator()(const SpecializationKey& a, const SpecializationKey& b) const {
    return std::tie(a.operation, a.shape, a.worker_count, a.role, a.alignment) <
           std::tie(b.operation, b.shape, b.worker_count, b.role, b.alignment);
  }
};

// F8 breaks out of the switch to the final return, as does any value outside the three listed
// enumerators.
wire::ElementType wire_element_type(ElementType type) {
  switch (type) {
    case ElementType::F32:
      return wire::ElementType::F32;
    case ElementType::F16:
      return wire::ElementType::F16;
    case ElementType::F8:
      break;
  }
  return wire::ElementType::F8;
}

// Bindings, host pages and host calls are written as flat lists in package order; host calls point
// at bindings and pages by position, narrowed to 32 bits.
void encode_bindings(const Package& package, wire::Package::Builder out) {
  auto bindings = out.initBindings(package.bindings.size());
  for (std::size_t i = 0; i < package.bindings.size(); ++i) {
    const Binding& binding = package.bindings[i];
    auto wire_binding = bindings[i];
    wire_binding.setName(detail::wire_text(binding.name));
    // A static_cast carries the numeric value across, so the package and wire enumerators must
    // have matching values.
    wire_binding.setRole(static_cast<wire::BindingRole>(binding.role));
    wire_binding.setElementType(wire_element_type(binding.element_type));
    set_list(wire_binding.initShape(binding.shape.size()), binding.shape);
    // The element order goes out as the text name that block_order_name gives, not as a number.
    wire_binding.setElementOrder(
        detail::wire_text(std::string(compiler::block_order_name(binding.element_order))));
    auto blocks = wire_binding.initBlocks(binding.blocks.size());
    for (std::size_t b = 0; b < binding.blocks.size(); ++b) {
      const compiler::BlockPlacement& block = binding.blocks[b];
      blocks[b].setTensor(block.tensor.value);
      blocks[b].setTile(block.tile);
      blocks[b].setAddress(block.address);
      blocks[b].setBlockRow(block.block_row);
      blocks[b].setBlockColumn(block.block_column);
      blocks[b].setRowStart(block.row_start);
      blocks[b].setRows(block.rows);
      blocks[b].setColumnStart(block.column_start);
      blocks[b].setColumns(block.columns);
    }
    auto shards = wire_binding.initRowShards(binding.row_shards.size());
    for (std::size_t r = 0; r < binding.row_shards.size(); ++r) {
      const compiler::rowwise::RowShardPlacement& shard = binding.row_shards[r];
      shards[r].setTensor(shard.tensor.value);
      shards[r].setTile(shard.tile);
      shards[r].setAddress(shard.address);
      shards[r].setRowStart(shard.row_start);
      shards[r].setRows(shard.rows);
      shards[r].setColumns(shard.columns);
    }
  }
  auto pages = out.initHostPages(package.host_pages.size());
  for (std::size_t i = 0; i < package.host_pages.size(); ++i) {
    const HostPage& page = package.host_pages[i];
    pages[i].setTile(page.tile);
    pages[i].setAddress(page.address);
    pages[i].setSize(page.size);
    pages[i].setHostOffset(page.host_offset);
  }
  auto calls = out.initHostCalls(package.host_calls.size());
  for (std::size_t i = 0; i < package.host_calls.size(); ++i) {
    const HostCall& call = package.host_calls[i];
    calls[i].setDirection(static_cast<wire::HostDirection>(call.direction));
    calls[i].setBinding(static_cast<std::uint32_t>(call.binding));
    calls[i].setPhase(call.phase);
    calls[i].setFirstPage(static_cast<std::uint32_t>(call.first_page));
    calls[i].setPageCount(static_cast<std::uint32_t>(call.page_count));
  }
}

/// Each tile's steps and its commands' metadata as messages of their own, packed.
void encode_programs(const Package& package, wire::Package::Builder out, detail::Compressor& compressor) {
  // Both interners span all tiles, so a kernel or row used on several tiles gets one shared index.
  Interner<SpecializationKey, KernelKeyLess> kernels;
  Interner<std::vector<std::uint32_t>> rows;
  // Lowering shares one row between many steps; remember shared rows by address to skip comparing words.
  std::unordered_map<const std::vector<std::uint32_t>*, std::uint32_t> row_by_address;

  auto entry_points = out.initEntryPoints(package.programs.size());
  for (std::size_t tile = 0; tile < package.programs.size(); ++tile) {
    const compiler::LoweredTileProgram& program = package.programs[tile];
    entry_points[tile].setTile(program.tile);
    // Each tile gets a fresh pair of messages, which are released after packing at the end of the
    // iteration.
    capnp::MallocMessageBuilder steps_message;
    capnp::MallocMessageBuilder metadata_message;
    auto steps = steps_message.initRoot<wire::TileSteps>().initSteps(program.steps.size());
    // Metadata holds one entry per compute step only; for steps [Exchange, Compute, Idle, Compute]
    // it has two entries, filled at 0 and 1 through `command`, while the steps keep positions 0 to
    // 3.
    auto metadata = metadata_message.initRoot<wire::TileMetadata>().initCommands(
        std::ranges::count_if(program.steps, [](const LoweredTileStep& step) {
          return std::holds_alternative<LoweredTileStep::Compute>(step.value);
        }));
    std::size_t command = 0;
    for (std::size_t s = 0; s < program.steps.size(); ++s) {
      const LoweredTileStep& step = program.steps[s];
      if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value)) {
        // The placeholder 0 is replaced only on the first sight of a pointer; distinct vectors
        // with equal words still collapse to one index inside `rows`.
        auto [known, inserted] = row_by_address.try_emplace(exchange->row.get(), 0);
        if (inserted) known->second = rows.add(*exchange->row);
        auto wire_step = steps[s].initExchange();
        wire_step.setPhase(exchange->phase);
        wire_step.setEpoch(exchange->epoch);
        wire_step.setRow(known->second);
      } else if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) {
        // The kernel index comes from interning the command's key and is handed to encode_command
        // so the step names its kernel by position.
        const std::uint32_t kernel = kernels.add(detail::kernel_key(*compute->command));
        detail::encode_command(*compute->command, kernel, steps[s].initCompute());
        detail::encode_metadata(*compute->command, metadata[command++]);
      } else {
        // Any step that is neither an exchange nor a compute is read as IdleCompute; std::get
        // throws std::bad_variant_access if it holds another alternative.
        const auto& idle = std::get<LoweredTileStep::IdleCompute>(step.value);
        auto wire_step = steps[s].initIdle();
        wire_step.setOp(idle.op.value);
        wire_step.setPhase(idle.phase);
      }
    }
    // Packing waits until the tile's steps and metadata are complete, and both messages use the
    // shared compressor.
    detail::pack(steps_message, entry_points[tile].initSteps(), compressor);
    detail::pack(metadata_message, entry_points[tile].initMetadata(), compressor);
  }
  // These tables can only be written after the loop, once every tile has added its kernels and
  // rows.
  auto wire_kernels = out.initKernels(kernels.values().size());
  for (std::size_t i = 0; i < kernels.values().size(); ++i)
    detail::encode_kernel_key(kernels.values()[i], wire_kernels[i]);
  auto wire_rows = out.initExchangeRows(rows.values().size());
  for (std::size_t i = 0; i < rows.values().size(); ++i)
    set_list(wire_rows.init(i, rows.values()[i].size()), rows.values()[i]);
}

void encode_profiles(const Package& package, wire::Package::Builder out) {
  auto writes = out.initConfigurationWrites(package.configuration_writes.size());
  for (std::size_t i = 0; i < package.configuration_writes.size(); ++i) {
    writes[i].setTile(package.configuration_writes[i].tile);
    writes[i].setRegister(package.configuration_writes[i].register_number);
    writes[i].setValue(package.configuration_writes[i].value);
  }
  auto phases = out.initExecutionProfile(package.execution_profile.size());
  for (std::size_t i = 0; i < package.execution_profile.size(); ++i) {
    const PhaseProfile& phase = package.execution_profile[i];
    // Any phase kind other than Exchange is written as COMPUTE.
    phases[i].setKind(phase.kind == PhaseKind::Exchange ? wire::PhaseKind::EXCHANGE
                                                        : wire::PhaseKind::COMPUTE);
    phases[i].setEstimatedCycles(phase.estimated_cycles);
    phases[i].setWordsMoved(phase.words_moved);
    phases[i].setBusiestTileWords(phase.busiest_tile_words);
    phases[i].setBusyTiles(phase.busy_tiles);
  }
  auto memory = out.initMemoryProfile();
  auto peaks = memory.initTilePeaks(package.memory_profile.tile_peak_bytes.size());
  // A separate counter is needed because the peaks are walked by range; their order is the
  // container's iteration order.
  std::size_t i = 0;
  for (const auto& [tile, bytes] : package.memory_profile.tile_peak_bytes) {
    peaks[i].setTile(tile);
    peaks[i].setPeakBytes(bytes);
    ++i;
  }
  set_list(memory.initPhaseLiveBytes(package.memory_profile.phase_live_bytes.size()),
           package.memory_profile.phase_live_bytes);
}

// Allocations travel as their own packed message, using the same compressor as the tile programs.
void encode_allocations(const Package& package, wire::Package::Builder out, detail::Compressor& compressor) {
  capnp::MallocMessageBuilder message;
  auto allocations = message.initRoot<wire::Allocations>().initAllocations(package.allocations.size());
  for (std::size_t i = 0; i < package.allocations.size(); ++i) {
    const compiler::Allocation& allocation = package.allocations[i];
    auto wire_allocation = allocations[i];
    wire_allocation.setTensor(allocation.tensor.value);
    wire_allocation.setTile(allocation.tile);
    wire_allocation.setAddress(allocation.address);
    wire_allocation.setSize(allocation.size);
    wire_allocation.setLiveFrom(allocation.live_from);
    wire_allocation.setLiveUntil(allocation.live_until);
    auto kind = wire_allocation.getKind();
    // The kind is a union: a home alias records its source tensor, exchange staging records its
    // phase, and everything else is marked plain home.
    if (const auto* alias = std::get_if<compiler::AllocationKind::HomeAlias>(&allocation.kind.value))
      kind.setHomeAliasOf(alias->source.value);
    else if (const auto* staging =
                 std::get_if<compiler::AllocationKind::ExchangeStaging>(&allocation.kind.value))
      kind.setExchangeStagingPhase(staging->phase);
    else
      kind.setHome();
  }
  detail::pack(message, out.initAllocations(), compressor);
}

}  // namespace

namespace {

/// The package as a Cap'n Proto message in `message`.
void build_message(const Package& package, capnp::MessageBuilder& message) {
  // The header's format version and counts are set first; the blob total is added later by
  // BlobTable::encode.
  auto root = message.initRoot<wire::Package>();
  auto header = root.initHeader();
  header.setFormatVersion(FORMAT_VERSION);
  header.setTileCount(package.tile_count);
  header.setPhaseCount(package.phase_count);

  // The table lives for one message only, so identical segments on different tiles share a single
  // blob index.
  BlobTable blobs;
  auto images = root.initTileImages(package.tile_images.size());
  for (std::size_t i = 0; i < package.tile_images.size(); ++i) {
    const TileImage& image = package.tile_images[i];
    images[i].setTile(image.tile);
    auto segments = images[i].initSegments(image.segments.size());
    for (std::size_t s = 0; s < image.segments.size(); ++s) {
      segments[s].setAddress(image.segments[s].address);
      // The segment length is narrowed to 32 bits.
      segments[s].setSize(static_cast<std::uint32_t>(image.segments[s].bytes.size()));
      segments[s].setBlob(blobs.add(image.segments[s].bytes));
    }
  }
  // Encoding waits until every segment is added so the list length and blob total are final.
  blobs.encode(header, root.initBlobs(blobs.size()));
  encode_bindings(package, root);
  // One compressor serves every packed section: the tile programs and the allocations.
  detail::Compressor compressor;
  encode_programs(package, root, compressor);
  encode_profiles(package, root);
  encode_allocations(package, root, compressor);
}

/// Takes the SHA-256 digest of what is written, and counts it.
class DigestStream : public kj::OutputStream {
 public:
  // Every chunk the serialiser emits is hashed and counted, so bytes() ends equal to the
  // serialised length.
  void write(const void* buffer, std::size_t size) override {
    sha256_.update({static_cast<const std::uint8_t*>(buffer), size});
    bytes_ += size;
  }
  std::uint64_t bytes() const { return bytes_; }
  // Call once, after the message is fully written.
  detail::Digest finish() { return sha256_.finish(); }

 private:
  detail::Sha256 sha256_;
  std::uint64_t bytes_ = 0;
};

/// Writes to a file, remembering a failure instead of throwing.
class FileStream : public kj::OutputStream {
 public:
  explicit FileStream(std::ofstream& file) : file_(file) {}
  void write(const void* buffer, std::size_t size) override {
    file_.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(size));
  }

 private:
  std::ofstream& file_;
};

}  // namespace

// A failed validation is returned unchanged before anything is built; the exact size is computed
// up front so one buffer holds header room plus message.
Result<std::vector<std::uint8_t>> write_package(const Package& package) {
  if (Result<void> valid = validate_package(package); !valid) return std::unexpected(valid.error());
  capnp::MallocMessageBuilder message;
  build_message(package, message);
  const std::size_t contents = capnp::computeSerializedSizeInWords(message) * sizeof(capnp::word);
  // The message is serialised once, straight behind the room left for its header.
  std::vector<std::uint8_t> file(detail::HEADER_BYTES + contents);
  kj::ArrayOutputStream out(kj::arrayPtr(file.data() + detail::HEADER_BYTES, contents));
  capnp::writeMessage(out, message);
  const detail::FileHeader header =
      detail::file_header(contents, detail::sha256(std::span(file).subspan(detail::HEADER_BYTES)));
  // The header is copied over the leading HEADER_BYTES reserved earlier.
  std::ranges::copy(header, file.begin());
  return file;
}

// Validation and the digest pass both finish before the file is opened, so an invalid package
// never touches the path.
Result<void> write_package(const Package& package, const std::filesystem::path& path) {
  if (Result<void> valid = validate_package(package); !valid) return std::unexpected(valid.error());
  capnp::MallocMessageBuilder message;
  build_message(package, message);
  // The digest heads the file, so the message is serialised twice, once into the digest and once into the
  // file, rather than held whole a second time.
  DigestStream digest;
  // This first pass only hashes and counts; nothing is stored.
  capnp::writeMessage(digest, message);
  const detail::FileHeader header = detail::file_header(digest.bytes(), digest.finish());
  // trunc discards any existing contents once the open succeeds.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return fail("cannot write ", path.string(), ": ", std::strerror(errno));
  // The header goes first, then the second serialisation, which must produce the same bytes that
  // were hashed.
  file.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  FileStream out(file);
  capnp::writeMessage(out, message);
  // close flushes pending output, and the stream's error state stays set, so this check also
  // covers failures from earlier writes.
  file.close();
  if (!file) return fail("cannot write ", path.string(), ": ", std::strerror(errno));
  return {};
}

}  // namespace yoru::package
