/*
 * Reads a package file, from memory or from disk, into a Package or into a lighter PackageOutline.
 * The bytes are header-checked, charged to a memory budget and copied into aligned words. Decoder
 * then decodes them while the content digest is computed beside it, and the result is returned
 * only when the digest matches. Decoder fills its Package section by section in a fixed order,
 * because tile images need the decoded blobs and steps need the kernels and rows decoded before
 * them. The outline path skips blobs and images and walks each tile's steps once, feeding each
 * command to a run-time estimator instead of keeping it.
 */
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <kj/exception.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>

#include "blob.hpp"
#include "command.hpp"
#include "detail.hpp"
#include "frame.hpp"
#include "packed.hpp"
#include "yoru/package/package.hpp"

namespace yoru::package {

using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using detail::Budget;
using detail::fail;
using detail::Hex;

namespace {

// Accepts a wire enum whose number is at most that of last. Example: a role numbered 3 is refused
// when last is numbered 2, so the cast that follows each call only sees values up to last.
template <typename Enum>
bool known(Enum value, Enum last) {
  return static_cast<std::uint16_t>(value) <= static_cast<std::uint16_t>(last);
}

// Callers check known first, so the fall-through to F8 is only taken by F8 itself.
ElementType element_type(wire::ElementType type) {
  switch (type) {
    case wire::ElementType::F32:
      return ElementType::F32;
    case wire::ElementType::F16:
      return ElementType::F16;
    case wire::ElementType::F8:
      break;
  }
  return ElementType::F8;
}

// Decodes one package root into package_ and charges what it allocates to budget_. Each decode
// step appends to package_ and to the members beside it, and the first failure ends the decoding
// with its message.
class Decoder {
 public:
  explicit Decoder(Budget budget) : budget_(budget) {}

  Result<Package> decode(wire::Package::Reader in) {
    if (Result<void> header = decode_header(in); !header) return std::unexpected(header.error());
    using Step = Result<void> (Decoder::*)(wire::Package::Reader);
    // The order matters. decode_tile_images moves bytes out of the blobs_ that decode_blobs
    // filled, and decode_programs fills kernels_ and rows_ before decoding the entry points that
    // index them.
    for (const Step step : {&Decoder::decode_blobs, &Decoder::decode_tile_images, &Decoder::decode_bindings,
                            &Decoder::decode_host_transfers, &Decoder::decode_programs,
                            &Decoder::decode_profiles, &Decoder::decode_allocations}) {
      if (Result<void> decoded = (this->*step)(in); !decoded) return std::unexpected(decoded.error());
    }
    // The assembled package is checked as a whole, once every section is in place.
    if (Result<void> valid = validate_package(package_); !valid) return std::unexpected(valid.error());
    return std::move(package_);
  }

  // The SRAM contents stay packed and the programs are walked, not held: the estimate takes their
  // commands one by one, so the profiles and allocations it reads come first.
  Result<PackageOutline> decode_outline(wire::Package::Reader in) {
    if (Result<void> header = decode_header(in); !header) return std::unexpected(header.error());
    using Step = Result<void> (Decoder::*)(wire::Package::Reader);
    for (const Step step : {&Decoder::decode_bindings, &Decoder::decode_host_transfers,
                            &Decoder::decode_profiles, &Decoder::decode_allocations}) {
      if (Result<void> decoded = (this->*step)(in); !decoded) return std::unexpected(decoded.error());
    }
    // The outline sections are checked before the walk builds a schedule and an estimator from
    // them.
    if (Result<void> valid = detail::validate_outline(package_); !valid)
      return std::unexpected(valid.error());
    PackageOutline outline;
    // walk_programs fills kernels_ itself, because decode_programs does not run on this path.
    if (Result<void> walked = walk_programs(in, outline); !walked) return std::unexpected(walked.error());
    outline.package = std::move(package_);
    return outline;
  }

 private:
  Result<void> decode_header(wire::Package::Reader in) {
    const auto header = in.getHeader();
    // Any other format version is refused before anything else is read. tile_count and phase_count
    // later bound the program walk and each step's phase.
    if (header.getFormatVersion() != FORMAT_VERSION)
      return fail("unsupported format version ", header.getFormatVersion());
    package_.tile_count = header.getTileCount();
    package_.phase_count = header.getPhaseCount();
    return {};
  }

  Result<void> decode_blobs(wire::Package::Reader in) {
    const std::uint64_t declared = in.getHeader().getBlobBytes();
    // The header's total is charged before any blob is copied or decompressed, so a declared size
    // over the budget allocates nothing. The sum below then ties the per-blob sizes to the charged
    // total.
    if (Result<void> charged = budget_.charge(declared, "blob contents"); !charged) return charged;
    std::uint64_t total = 0;
    for (const auto blob : in.getBlobs()) total += blob.getSize();
    if (total != declared)
      return fail("blob sizes add up to ", total, " bytes, the header declares ", declared);

    for (const auto blob : in.getBlobs()) {
      const std::size_t index = blobs_.size();
      const std::uint32_t size = blob.getSize();
      const auto data = blob.getData();
      // Each blob needs a non-zero size and a digest as long as detail::Digest; the digest's value
      // is compared once the blob is decoded.
      if (size == 0) return fail("blob ", index, " is empty");
      if (blob.getDigest().size() != detail::Digest{}.size())
        return fail("blob ", index, " digest is ", blob.getDigest().size(), " bytes, not 32");
      std::vector<std::uint8_t> bytes;
      switch (blob.getEncoding()) {
        case wire::Blob::Encoding::RAW:
          if (data.size() != size)
            return fail("blob ", index, " holds ", data.size(), " bytes but declares ", size);
          bytes.assign(data.begin(), data.end());
          break;
        case wire::Blob::Encoding::ZSTD: {
          // The buffer has exactly the declared size, and the decompressor writes into it.
          bytes.resize(size);
          const std::string name = "blob " + std::to_string(index);
          if (Result<void> unpacked = decompressor_.decompress(data, bytes, name); !unpacked) return unpacked;
          break;
        }
        default:
          return fail("blob ", index, " has unknown encoding ",
                      static_cast<std::uint16_t>(blob.getEncoding()));
      }
      // The digest covers the decoded bytes, so RAW and ZSTD blobs with the same contents carry
      // the same digest.
      const detail::Digest digest = detail::sha256(bytes);
      if (!std::equal(digest.begin(), digest.end(), blob.getDigest().begin()))
        return fail("blob ", index, " does not match its digest");
      blobs_.push_back(std::move(bytes));
    }
    return {};
  }

  Result<void> decode_tile_images(wire::Package::Reader in) {
    std::vector<bool> used(blobs_.size(), false);
    // The last segment of a blob takes its bytes, the others copy them.
    std::vector<std::size_t> uses_left(blobs_.size(), 0);
    // Out-of-range indices are skipped here and refused in the loop below. Example: blob 0 named
    // by three segments starts at 3. The first two segments copy it as the count falls to 2 and
    // then 1, and the third moves it as the count reaches 0.
    for (const auto image : in.getTileImages())
      for (const auto segment : image.getSegments())
        if (segment.getBlob() < uses_left.size()) ++uses_left[segment.getBlob()];
    for (const auto image : in.getTileImages()) {
      TileImage& tile_image = package_.tile_images.emplace_back(TileImage{image.getTile(), {}});
      for (const auto segment : image.getSegments()) {
        const std::uint32_t blob = segment.getBlob();
        if (blob >= blobs_.size())
          return fail("segment at ", Hex{segment.getAddress()}, " on tile ", tile_image.tile, " names blob ",
                      blob, " of ", blobs_.size());
        if (segment.getSize() != blobs_[blob].size())
          return fail("segment at ", Hex{segment.getAddress()}, " on tile ", tile_image.tile, " declares ",
                      segment.getSize(), " bytes, its blob holds ", blobs_[blob].size());
        // Each segment is charged its own size, so a blob shared by three segments is charged once
        // per copy.
        if (Result<void> charged = budget_.charge(segment.getSize(), "SRAM images"); !charged) return charged;
        used[blob] = true;
        tile_image.segments.push_back(
            Segment{segment.getAddress(), --uses_left[blob] == 0 ? std::move(blobs_[blob]) : blobs_[blob]});
      }
    }
    // Every blob must be named by at least one segment; the first index left unnamed is reported.
    if (const auto unused = std::ranges::find(used, false); unused != used.end())
      return fail("blob ", std::distance(used.begin(), unused), " is not used by any segment");
    return {};
  }

  Result<void> decode_bindings(wire::Package::Reader in) {
    for (const auto binding : in.getBindings()) {
      Binding& out = package_.bindings.emplace_back();
      out.name = detail::text(binding.getName());
      // Role and element type are range-checked before they are cast into the package enums.
      if (!known(binding.getRole(), wire::BindingRole::WEIGHT))
        return fail("binding ", out.name, " has unknown role ",
                    static_cast<std::uint16_t>(binding.getRole()));
      if (!known(binding.getElementType(), wire::ElementType::F8))
        return fail("binding ", out.name, " has unknown element type ",
                    static_cast<std::uint16_t>(binding.getElementType()));
      out.role = static_cast<BindingRole>(binding.getRole());
      out.element_type = element_type(binding.getElementType());
      for (const std::uint32_t extent : binding.getShape()) out.shape.push_back(extent);
      const std::string order = detail::text(binding.getElementOrder());
      const std::optional<BlockOrder> element_order = compiler::block_order_named(order);
      // An order name that block_order_named does not know is refused, and the message quotes it.
      if (!element_order)
        return fail("binding ", out.name, " has element order \"", order, "\", neither rows nor panels");
      out.element_order = *element_order;
      for (const auto block : binding.getBlocks()) {
        out.blocks.push_back(compiler::BlockPlacement{
            compiler::TensorId{block.getTensor()}, block.getTile(), block.getAddress(), block.getBlockRow(),
            block.getBlockColumn(), block.getRowStart(), block.getRows(), block.getColumnStart(),
            block.getColumns()});
      }
      for (const auto shard : binding.getRowShards()) {
        out.row_shards.push_back(compiler::rowwise::RowShardPlacement{
            compiler::TensorId{shard.getTensor()}, shard.getAddress(), shard.getTile(), shard.getRowStart(),
            shard.getRows(), shard.getColumns()});
      }
    }
    return {};
  }

  Result<void> decode_host_transfers(wire::Package::Reader in) {
    for (const auto page : in.getHostPages())
      package_.host_pages.push_back(
          HostPage{page.getTile(), page.getAddress(), page.getSize(), page.getHostOffset()});
    for (const auto call : in.getHostCalls()) {
      // Host pages are copied as they stand; only a call's direction is checked, before it is
      // cast.
      if (!known(call.getDirection(), wire::HostDirection::FROM_DEVICE))
        return fail("host call has unknown direction ", static_cast<std::uint16_t>(call.getDirection()));
      package_.host_calls.push_back(HostCall{static_cast<HostDirection>(call.getDirection()),
                                             call.getBinding(), call.getPhase(), call.getFirstPage(),
                                             call.getPageCount()});
    }
    return {};
  }

  Result<void> decode_programs(wire::Package::Reader in) {
    for (const auto kernel : in.getKernels()) kernels_.push_back(detail::decode_kernel_key(kernel));
    for (const auto row : in.getExchangeRows()) {
      std::vector<std::uint32_t> words;
      words.reserve(row.size());
      for (const std::uint32_t word : row) words.push_back(word);
      // Each exchange row is held once behind a shared pointer, so every exchange step that names
      // the row shares the same words.
      rows_.push_back(std::make_shared<const std::vector<std::uint32_t>>(std::move(words)));
    }
    // The command store is shared with the package and passed to decode_command for every compute
    // step of every entry point.
    commands_ = std::make_shared<std::deque<compiler::KernelCommand>>();
    package_.kernel_commands = commands_;
    for (const auto entry_point : in.getEntryPoints())
      if (Result<void> decoded = decode_entry_point(entry_point); !decoded) return decoded;
    return {};
  }

  Result<void> decode_entry_point(wire::EntryPoint::Reader in) {
    LoweredTileProgram& program = package_.programs.emplace_back(LoweredTileProgram{in.getTile(), {}});
    const std::string tile = std::to_string(program.tile);
    // unpacked charges each message its unpacked size before decompressing it.
    auto steps_message = unpacked(in.getSteps(), "the step message of tile " + tile);
    if (!steps_message) return std::unexpected(steps_message.error());
    const auto steps = (*steps_message)->root<wire::TileSteps>().getSteps();
    auto metadata_message = unpacked(in.getMetadata(), "the metadata message of tile " + tile);
    if (!metadata_message) return std::unexpected(metadata_message.error());
    const auto metadata = (*metadata_message)->root<wire::TileMetadata>().getCommands();
    const auto compute_steps = std::count_if(
        steps.begin(), steps.end(), [](const auto step) { return step.which() == wire::Step::COMPUTE; });
    // Every compute step needs exactly one metadata command, in order: 4 compute steps need 4
    // metadata commands.
    if (static_cast<std::size_t>(compute_steps) != metadata.size())
      return fail("tile ", program.tile, " has metadata for ", metadata.size(), " commands, not its ",
                  compute_steps);
    program.steps.reserve(steps.size());
    std::size_t commands = 0;
    for (const auto step : steps) {
      // Only a compute step reads its metadata: every read counts against the traversal limit.
      const bool compute = step.which() == wire::Step::COMPUTE;
      const auto entries = compute && commands < metadata.size() ? metadata[commands++].getEntries()
                                                                 : capnp::List<wire::MetadataEntry>::Reader{};
      Result<LoweredTileStep> decoded = decode_step(step, entries, program);
      if (!decoded) return std::unexpected(decoded.error());
      program.steps.push_back(std::move(*decoded));
    }
    return {};
  }

  /// Step `in` of `program`, a compute step with `metadata`.
  Result<LoweredTileStep> decode_step(wire::Step::Reader in,
                                      capnp::List<wire::MetadataEntry>::Reader metadata,
                                      const LoweredTileProgram& program) {
    switch (in.which()) {
      case wire::Step::EXCHANGE: {
        const auto exchange = in.getExchange();
        if (exchange.getRow() >= rows_.size())
          return fail("tile ", program.tile, " exchange step names row ", exchange.getRow(), " of ",
                      rows_.size());
        return LoweredTileStep{
            LoweredTileStep::Exchange{exchange.getPhase(), exchange.getEpoch(), rows_[exchange.getRow()]}};
      }
      case wire::Step::COMPUTE: {
        Result<compiler::LoweredComputeCommand> command =
            detail::decode_command(in.getCompute(), metadata, kernels_, budget_, program.tile, *commands_);
        // A command error keeps its message, with the tile prefixed.
        if (!command) return fail("tile ", program.tile, ": ", command.error().message);
        return LoweredTileStep{
            LoweredTileStep::Compute{std::make_unique<compiler::LoweredComputeCommand>(std::move(*command))}};
      }
      case wire::Step::IDLE:
        return LoweredTileStep{
            LoweredTileStep::IdleCompute{compiler::OpId{in.getIdle().getOp()}, in.getIdle().getPhase()}};
      default:
        // The reported step index is the number of steps already decoded for this program.
        return fail("tile ", program.tile, " step ", program.steps.size(), " has an unknown kind");
    }
  }

  /// Walks every tile's steps, checking them as `validate_package` checks a program, and gathers what
  /// `outline` holds of them.
  Result<void> walk_programs(wire::Package::Reader in, PackageOutline& outline) {
    for (const auto kernel : in.getKernels()) kernels_.push_back(detail::decode_kernel_key(kernel));
    const auto rows = in.getExchangeRows();
    const auto entry_points = in.getEntryPoints();
    // There must be exactly one program per tile, in tile order; the loop below checks that
    // entry_points[tile] is for that tile.
    if (entry_points.size() != package_.tile_count)
      return fail(entry_points.size(), " tile programs for ", package_.tile_count, " tiles");
    // The estimate reads the schedule as far as the package keeps it; the allocations go back after.
    std::vector<compiler::Allocation> allocations = std::move(package_.allocations);
    // schedule_of sees package_ without its allocations, which are then moved into the schedule
    // instead of being copied.
    compiler::Schedule schedule = schedule_of(package_);
    schedule.allocations = std::move(allocations);
    // The estimator is held in an optional so that a failure can end it while the walk keeps
    // checking steps and counting kernels.
    std::optional<compiler::RunTimeEstimator> estimator(std::in_place, schedule);
    std::optional<compiler::CompileError> estimate_error;
    // Counts commands per kernel index; these counts are summed into outline.kernels by operation
    // at the end.
    std::vector<std::size_t> commands_by_kernel(kernels_.size(), 0);
    // inputs and arguments are cleared and refilled for each command, so their storage is reused
    // across the walk.
    std::vector<compiler::TensorId> inputs;
    std::vector<std::uint32_t> arguments;
    for (std::uint16_t tile = 0; tile < package_.tile_count; ++tile) {
      const auto entry_point = entry_points[tile];
      if (entry_point.getTile() != tile)
        return fail("program ", tile, " is for tile ", entry_point.getTile());
      auto message = unpacked(entry_point.getSteps(), "the step message of tile " + std::to_string(tile));
      if (!message) return std::unexpected(message.error());
      const auto steps = (*message)->root<wire::TileSteps>().getSteps();
      // program_steps records the step count of tile 0 only.
      if (tile == 0) outline.program_steps = steps.size();
      bool computing = false;
      for (const auto step : steps) {
        const Result<std::size_t> phase = checked_step_phase(step, rows, tile);
        if (!phase) return std::unexpected(phase.error());
        if (step.which() != wire::Step::COMPUTE) continue;
        const auto command = step.getCompute();
        // checked_step_phase has just checked this kernel index against kernels_, so the count
        // stays in range.
        ++commands_by_kernel[command.getKernel()];
        computing = true;
        if (!estimator) continue;
        inputs.clear();
        for (const auto input : command.getInputs()) inputs.push_back(compiler::TensorId{input});
        arguments.clear();
        for (const std::uint32_t argument : command.getArguments()) arguments.push_back(argument);
        const compiler::CommandView view{
            tile,   *phase,   &kernels_[command.getKernel()], compiler::TensorId{command.getOutput()},
            inputs, arguments};
        // The first failure is the estimate's answer, as it would be for the whole package.
        if (compiler::Result<void> added = estimator->add(view); !added) {
          estimate_error = added.error();
          estimator.reset();
        }
      }
      // Tiles are visited in ascending order, so each computing tile is inserted with a hint at
      // the end of the set.
      if (computing) outline.computing_tiles.emplace_hint(outline.computing_tiles.end(), tile);
    }
    // When nothing failed, the estimate is finished with the exchange work of the decoded
    // execution profile; otherwise the first estimator error becomes the estimate.
    outline.estimate = estimator ? estimator->finish(exchange_work(package_.execution_profile))
                                 : std::unexpected(*estimate_error);
    // The estimator was built from schedule, so it is destroyed before the allocations are moved
    // back out of schedule into the package.
    estimator.reset();
    package_.allocations = std::move(schedule.allocations);
    // Kernels without commands are left out. Kernel keys that share an operation add into one
    // entry: 3 and 2 commands give 5.
    for (std::size_t kernel = 0; kernel < kernels_.size(); ++kernel)
      if (commands_by_kernel[kernel] > 0)
        outline.kernels[kernels_[kernel].operation] += commands_by_kernel[kernel];
    return {};
  }

  /// The phase of `step` of `tile`'s program, checked as `validate_package` checks a step: its row, its
  /// kernel and its addresses resolve, and its phase is one of the package's.
  Result<std::size_t> checked_step_phase(wire::Step::Reader step,
                                         capnp::List<capnp::List<std::uint32_t>>::Reader rows,
                                         std::uint16_t tile) const {
    std::size_t phase = 0;
    switch (step.which()) {
      case wire::Step::EXCHANGE: {
        const auto exchange = step.getExchange();
        if (exchange.getRow() >= rows.size())
          return fail("tile ", tile, " exchange step names row ", exchange.getRow(), " of ", rows.size());
        // An exchange row with no words is refused, as well as a row index past the end.
        if (rows[exchange.getRow()].size() == 0)
          return fail("tile ", tile, ": exchange step at phase ", exchange.getPhase(), " has no words");
        phase = exchange.getPhase();
        break;
      }
      case wire::Step::COMPUTE: {
        const auto command = step.getCompute();
        phase = command.getPhase();
        if (command.getKernel() >= kernels_.size())
          return fail("tile ", tile, ": command at phase ", phase, " names kernel ", command.getKernel(),
                      " of ", kernels_.size());
        const auto addresses = command.getInputAddresses();
        if (addresses.size() != command.getInputs().size())
          return fail("tile ", tile, ": command at phase ", phase, " has ", addresses.size(),
                      " input addresses for ", command.getInputs().size(), " inputs");
        // The output address and every input address must lie below TILE_SRAM_LIMIT; a single
        // address at or above it fails the whole command.
        bool outside = command.getOutputAddress() >= TILE_SRAM_LIMIT;
        for (const std::uint32_t address : addresses) outside = outside || address >= TILE_SRAM_LIMIT;
        if (outside)
          return fail("tile ", tile, ": command at phase ", phase, " addresses memory outside tile SRAM");
        break;
      }
      case wire::Step::IDLE:
        phase = step.getIdle().getPhase();
        break;
      default:
        return fail("tile ", tile, " step has an unknown kind");
    }
    // Phases count from zero: with a phase count of 5, phase 4 is the last allowed and phase 5 is
    // refused.
    if (phase >= package_.phase_count)
      return fail("tile ", tile, " step at phase ", phase, " beyond phase count ", package_.phase_count);
    return phase;
  }

  Result<void> decode_profiles(wire::Package::Reader in) {
    for (const auto write : in.getConfigurationWrites())
      package_.configuration_writes.push_back(
          ConfigurationWrite{write.getTile(), write.getRegister(), write.getValue()});
    for (const auto phase : in.getExecutionProfile()) {
      // Only the two known phase kinds pass this check, so any kind other than EXCHANGE maps to
      // Compute.
      if (!known(phase.getKind(), wire::PhaseKind::COMPUTE))
        return fail("execution profile has unknown phase kind ", static_cast<std::uint16_t>(phase.getKind()));
      package_.execution_profile.push_back(PhaseProfile{
          phase.getKind() == wire::PhaseKind::EXCHANGE ? PhaseKind::Exchange : PhaseKind::Compute,
          phase.getEstimatedCycles(), phase.getWordsMoved(), phase.getBusiestTileWords(),
          phase.getBusyTiles()});
    }
    const auto memory = in.getMemoryProfile();
    for (const auto peak : memory.getTilePeaks()) {
      auto& peaks = package_.memory_profile.tile_peak_bytes;
      // Tiles must rise strictly: 0, 2, 2 fails at the second 2. This also keeps the hinted
      // insertion at the end of the map.
      if (!peaks.empty() && peak.getTile() <= peaks.rbegin()->first)
        return fail("memory profile tiles are not ascending at tile ", peak.getTile());
      peaks.emplace_hint(peaks.end(), peak.getTile(), peak.getPeakBytes());
    }
    for (const std::uint64_t bytes : memory.getPhaseLiveBytes())
      package_.memory_profile.phase_live_bytes.push_back(bytes);
    return {};
  }

  Result<void> decode_allocations(wire::Package::Reader in) {
    using compiler::AllocationKind;
    auto message = unpacked(in.getAllocations(), "the allocation message");
    if (!message) return std::unexpected(message.error());
    const auto allocations = (*message)->root<wire::Allocations>().getAllocations();
    const std::uint64_t count = allocations.size();
    // The count is charged at the in-memory size of an Allocation before reserve allocates for it,
    // on top of the message charge made in unpacked.
    if (Result<void> charged = budget_.charge(count * sizeof(compiler::Allocation), "allocations"); !charged)
      return charged;
    package_.allocations.reserve(count);
    for (const auto allocation : allocations) {
      const auto kind = allocation.getKind();
      AllocationKind decoded;
      switch (kind.which()) {
        // A HOME allocation keeps the default-constructed kind.
        case wire::Allocation::Kind::HOME:
          break;
        case wire::Allocation::Kind::HOME_ALIAS_OF:
          decoded = AllocationKind::HomeAlias{compiler::TensorId{kind.getHomeAliasOf()}};
          break;
        case wire::Allocation::Kind::EXCHANGE_STAGING_PHASE:
          decoded = AllocationKind::ExchangeStaging{kind.getExchangeStagingPhase()};
          break;
        default:
          // The reported index is the number of allocations already decoded.
          return fail("allocation ", package_.allocations.size(), " has an unknown kind");
      }
      package_.allocations.push_back(compiler::Allocation{
          compiler::TensorId{allocation.getTensor()}, allocation.getTile(), allocation.getAddress(),
          allocation.getSize(), allocation.getLiveFrom(), allocation.getLiveUntil(), decoded});
    }
    return {};
  }

  /// The message `in` holds, its unpacked size charged to the budget; failures name `what`.
  Result<std::unique_ptr<detail::UnpackedMessage>> unpacked(wire::Packed::Reader in,
                                                            const std::string& what) {
    // Charging the declared size first bounds both the decompression and the word buffer that
    // unpack allocates from it.
    if (Result<void> charged = budget_.charge(in.getSize(), what); !charged)
      return std::unexpected(charged.error());
    return detail::unpack(in, decompressor_, what);
  }

  Budget budget_;
  detail::Decompressor decompressor_;
  // Kernel keys by index, filled by decode_programs or by walk_programs.
  std::vector<compiler::SpecializationKey> kernels_;
  // Exchange rows by index, shared with the exchange steps that name them.
  std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> rows_;
  std::shared_ptr<std::deque<compiler::KernelCommand>> commands_;
  // Decoded blob bytes by index; decode_tile_images moves each blob out into its last segment.
  std::vector<std::vector<std::uint8_t>> blobs_;
  Package package_;
};

}  // namespace

namespace {

/// Decodes the message of a package file whose header was checked with `decode`, which takes its root.
template <typename Decode>
std::invoke_result_t<Decode, wire::Package::Reader> decode_message(kj::ArrayPtr<const capnp::word> words,
                                                                   Decode decode) {
  // Cap'n Proto reports malformed messages by throwing; nothing is thrown past this function. Damage on the
  // way is the digest's to tell, so a malformed message the digest lets through comes from a faulty writer.
  try {
    // The size check runs before the reader is built, so a message whose framing claims more or
    // fewer words is refused with a message instead of a thrown exception.
    if (Result<void> whole = detail::check_message_size(words, "the package message"); !whole)
      return std::unexpected(whole.error());
    // The root reader is held to the same kind of limits as every nested message, scaled to this
    // message's length.
    capnp::FlatArrayMessageReader message(words, detail::reader_limits(words.size()));
    // decode runs inside the try, so exceptions thrown while nested messages are unpacked are also
    // caught here.
    return decode(message.getRoot<wire::Package>());
  } catch (const kj::Exception&) {
    return fail("the package message does not follow the package schema");
  }
}

// Example: 20 bytes fail and 24 bytes give 3 words; 0 bytes also fail.
Result<void> check_whole_words(std::uint64_t contents_bytes) {
  if (contents_bytes == 0 || contents_bytes % sizeof(capnp::word) != 0)
    return fail("the package message is not a whole number of 8-byte words: ", contents_bytes, " bytes");
  return {};
}

Result<void> charge_file(Budget& budget, std::uint64_t bytes) {
  return budget.charge(bytes, "the file");
}

/// A package's contents as the words Cap'n Proto reads, copied from the caller's bytes or read from the
/// file, with the header that carries their digest.
class Contents {
 public:
  // The header is copied into a fixed FileHeader that starts zero-filled, and the words are moved
  // in.
  Contents(std::span<const std::uint8_t> header, kj::Array<capnp::word> words) : words_(std::move(words)) {
    std::ranges::copy(header, header_.begin());
  }

  kj::ArrayPtr<const capnp::word> words() const { return words_.asPtr(); }

  // Hashes the words as bytes and compares the result with the digest carried in the header;
  // read_checked may run this on another thread.
  Result<void> check_digest() const {
    const auto bytes = words_.asBytes();
    return detail::check_digest(header_, {bytes.begin(), bytes.size()});
  }

 private:
  detail::FileHeader header_{};
  kj::Array<capnp::word> words_;
};

/// The contents of a package file's `bytes` with a checked header, the file charged to `budget`.
Result<Contents> checked_contents(std::span<const std::uint8_t> bytes, Budget& budget) {
  // check_header receives at most HEADER_BYTES of prefix together with the full size, so a buffer
  // shorter than a header reaches it as a short span.
  const std::span<const std::uint8_t> header = bytes.first(std::min(bytes.size(), detail::HEADER_BYTES));
  if (Result<void> checked = detail::check_header(header, bytes.size()); !checked)
    return std::unexpected(checked.error());
  if (Result<void> charged = charge_file(budget, bytes.size()); !charged)
    return std::unexpected(charged.error());
  // This subspan is only valid for bytes at least HEADER_BYTES long, so it must stay after
  // check_header.
  const std::span<const std::uint8_t> contents = bytes.subspan(detail::HEADER_BYTES);
  if (Result<void> whole = check_whole_words(contents.size()); !whole) return std::unexpected(whole.error());
  // Cap'n Proto reads words, which the caller's bytes need not be aligned to.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(contents.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), contents.data(), contents.size());
  return Contents(header, std::move(words));
}

/// Closes a file descriptor when it goes.
struct Descriptor {
  // -1 marks that no descriptor is held, and the destructor leaves it alone.
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

/// The contents of the package file at `path` with a checked header, the file charged to `budget`. The file
/// is read, not mapped: a mapping would fault the process if another one cut the file short meanwhile,
/// where a read comes up short and is refused.
Result<Contents> checked_contents(const std::filesystem::path& path, Budget& budget) {
  std::error_code error;
  // The path is classified before open so that directories and other non-regular files get a
  // specific message.
  const std::filesystem::file_status kind = std::filesystem::status(path, error);
  if (error) return fail("cannot open ", path.string(), ": ", error.message());
  if (std::filesystem::is_directory(kind)) return fail(path.string(), " is a directory, not a package file");
  if (!std::filesystem::is_regular_file(kind)) return fail(path.string(), " is not a regular file");
  const Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail("cannot open ", path.string(), ": ", std::strerror(errno));
  struct stat status {};
  if (fstat(file.fd, &status) != 0) return fail("cannot read ", path.string(), ": ", std::strerror(errno));
  // fstat checks the opened descriptor itself, which can differ from what status saw if the path
  // changed in between.
  if (!S_ISREG(status.st_mode)) return fail(path.string(), " is not a regular file");
  // The size is taken once, here; the read loop below refuses a file that shrinks after this
  // point.
  const auto size = static_cast<std::uint64_t>(status.st_size);
  // The header first: a file that is no package, or is cut short, is told so before it is read whole.
  std::array<std::uint8_t, detail::HEADER_BYTES> header{};
  const auto prefix = static_cast<std::size_t>(std::min<std::uint64_t>(size, detail::HEADER_BYTES));
  // A file shorter than a header reads only its prefix, and check_header then judges that prefix
  // against the true size.
  if (pread(file.fd, header.data(), prefix, 0) != static_cast<ssize_t>(prefix))
    return fail("cannot read ", path.string(), ": ", std::strerror(errno));
  if (Result<void> checked = detail::check_header(std::span(header).first(prefix), size); !checked)
    return std::unexpected(checked.error());
  if (Result<void> charged = charge_file(budget, size); !charged) return std::unexpected(charged.error());
  // As with the byte span, size minus HEADER_BYTES is only meaningful once check_header has
  // accepted size.
  if (Result<void> whole = check_whole_words(size - detail::HEADER_BYTES); !whole)
    return std::unexpected(whole.error());
  kj::Array<capnp::word> words =
      kj::heapArray<capnp::word>((size - detail::HEADER_BYTES) / sizeof(capnp::word));
  auto* const into = reinterpret_cast<std::uint8_t*>(words.begin());
  const std::size_t total = words.size() * sizeof(capnp::word);
  // pread may return fewer bytes than asked. The loop resumes from done, retries on EINTR, and
  // treats a return of 0 as the file being cut short.
  for (std::size_t done = 0; done < total;) {
    const ssize_t got =
        pread(file.fd, into + done, total - done, static_cast<off_t>(detail::HEADER_BYTES + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      return fail("cannot read ", path.string(), ": ",
                  got < 0 ? std::strerror(errno) : "the file was cut short while it was read");
    done += static_cast<std::size_t>(got);
  }
  return Contents(header, std::move(words));
}

/// Reads `source` with `decode`, which takes a decoder and the message's root. Hashing takes about as long
/// as decoding an outline, so the digest is taken beside the decoding, and nothing decoded is given back
/// unless it matches: a changed byte is refused as damage, whatever the decoder made of it.
template <typename Source, typename Decode>
std::invoke_result_t<Decode, Decoder&, wire::Package::Reader> read_checked(const Source& source,
                                                                           const ReadOptions& options,
                                                                           Decode decode) {
  // The budget starts at the caller's memory limit. The file is charged to it, and the decoder is
  // then built from it.
  Budget budget(options.memory_limit);
  const auto contents = checked_contents(source, budget);
  if (!contents) return std::unexpected(contents.error());
  // A thread costs more than hashing a small file, whose digest is taken after the decoding instead.
  constexpr std::size_t BESIDE_BYTES = std::size_t{1} << 20;
  // Example: a 4 MiB body may be hashed on its own thread, while a 64 KiB body is hashed inside
  // digest.get() after the decoding.
  const std::launch launch = contents->words().size() * sizeof(capnp::word) >= BESIDE_BYTES
                                 ? std::launch::async | std::launch::deferred
                                 : std::launch::deferred;
  // The lambda borrows contents, which stays alive until digest.get() below.
  std::future<Result<void>> digest = std::async(launch, [&contents] { return contents->check_digest(); });
  auto decoded = decode_message(contents->words(), [&](wire::Package::Reader root) {
    Decoder decoder(budget);
    return decode(decoder, root);
  });
  // A digest failure takes precedence over the decoding's result, so changed bytes are reported as
  // damage even when decoding also failed.
  if (Result<void> matched = digest.get(); !matched) return std::unexpected(matched.error());
  return decoded;
}

Result<Package> decode_whole(Decoder& decoder, wire::Package::Reader root) {
  return decoder.decode(root);
}

Result<PackageOutline> decode_outline(Decoder& decoder, wire::Package::Reader root) {
  return decoder.decode_outline(root);
}

}  // namespace

// The four entry points differ only in their source and in what they decode. The source is either
// a byte span copied into aligned words or a path read from disk. The result is either the whole
// package or its outline.
Result<Package> read_package(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
  return read_checked(bytes, options, decode_whole);
}

Result<Package> read_package(const std::filesystem::path& path, const ReadOptions& options) {
  return read_checked(path, options, decode_whole);
}

// An outline leaves the SRAM images packed and does not hold the programs, only what walk_programs
// gathers from them.
Result<PackageOutline> read_package_outline(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
  return read_checked(bytes, options, decode_outline);
}

Result<PackageOutline> read_package_outline(const std::filesystem::path& path, const ReadOptions& options) {
  return read_checked(path, options, decode_outline);
}

}  // namespace yoru::package
