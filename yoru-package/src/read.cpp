#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "blob.hpp"
#include "command.hpp"
#include "detail.hpp"
#include "frame.hpp"
#include "yoru/package/package.hpp"

namespace yoru::package {

using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using detail::Budget;
using detail::fail;
using detail::Hex;

namespace {

/// Enough nesting for the schema's deepest path (package, entry points, steps, command, metadata, text).
constexpr int NESTING_LIMIT = 16;
/// The reader visits each object about once; anything needing more is built to amplify work.
constexpr std::uint64_t TRAVERSAL_PER_WORD = 4;

template <typename Enum>
bool known(Enum value, Enum last) {
  return static_cast<std::uint16_t>(value) <= static_cast<std::uint16_t>(last);
}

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

class Decoder {
 public:
  explicit Decoder(Budget budget) : budget_(budget) {}

  Result<Package> decode(wire::Package::Reader in) {
    const auto header = in.getHeader();
    if (header.getFormatVersion() != FORMAT_VERSION)
      return fail("unsupported format version ", header.getFormatVersion());
    package_.tile_count = header.getTileCount();
    package_.phase_count = header.getPhaseCount();
    for (const auto step : {&Decoder::decode_blobs, &Decoder::decode_tile_images, &Decoder::decode_bindings,
                            &Decoder::decode_host_transfers, &Decoder::decode_programs,
                            &Decoder::decode_profiles, &Decoder::decode_allocations}) {
      if (Result<void> decoded = (this->*step)(in); !decoded) return std::unexpected(decoded.error());
    }
    if (Result<void> valid = validate_package(package_); !valid) return std::unexpected(valid.error());
    return std::move(package_);
  }

 private:
  Result<void> decode_blobs(wire::Package::Reader in) {
    const std::uint64_t declared = in.getHeader().getBlobBytes();
    if (Result<void> charged = budget_.charge(declared, "blob contents"); !charged) return charged;
    std::uint64_t total = 0;
    for (const auto blob : in.getBlobs()) total += blob.getSize();
    if (total != declared)
      return fail("blob sizes add up to ", total, " bytes, the header declares ", declared);

    for (const auto blob : in.getBlobs()) {
      const std::size_t index = blobs_.size();
      const std::uint32_t size = blob.getSize();
      const auto data = blob.getData();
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
          Result<std::vector<std::uint8_t>> unpacked = decompressor_.decompress(data, size, index);
          if (!unpacked) return std::unexpected(unpacked.error());
          bytes = std::move(*unpacked);
          break;
        }
        default:
          return fail("blob ", index, " has unknown encoding ",
                      static_cast<std::uint16_t>(blob.getEncoding()));
      }
      const detail::Digest digest = detail::sha256(bytes);
      if (!std::equal(digest.begin(), digest.end(), blob.getDigest().begin()))
        return fail("blob ", index, " does not match its digest");
      blobs_.push_back(std::move(bytes));
    }
    return {};
  }

  Result<void> decode_tile_images(wire::Package::Reader in) {
    std::vector<bool> used(blobs_.size(), false);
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
        if (Result<void> charged = budget_.charge(segment.getSize(), "SRAM images"); !charged) return charged;
        used[blob] = true;
        tile_image.segments.push_back(Segment{segment.getAddress(), blobs_[blob]});
      }
    }
    if (const auto unused = std::ranges::find(used, false); unused != used.end())
      return fail("blob ", std::distance(used.begin(), unused), " is not used by any segment");
    return {};
  }

  Result<void> decode_bindings(wire::Package::Reader in) {
    for (const auto binding : in.getBindings()) {
      Binding& out = package_.bindings.emplace_back();
      out.name = detail::text(binding.getName());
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
      if (!known(call.getDirection(), wire::HostDirection::FROM_DEVICE))
        return fail("host call has unknown direction ", static_cast<std::uint16_t>(call.getDirection()));
      package_.host_calls.push_back(HostCall{static_cast<HostDirection>(call.getDirection()),
                                             call.getBinding(), call.getPhase(), call.getFirstPage(),
                                             call.getPageCount()});
    }
    return {};
  }

  Result<void> decode_programs(wire::Package::Reader in) {
    std::vector<compiler::SpecializationKey> kernels;
    for (const auto kernel : in.getKernels()) kernels.push_back(detail::decode_kernel_key(kernel));
    std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> rows;
    for (const auto row : in.getExchangeRows()) {
      std::vector<std::uint32_t> words;
      words.reserve(row.size());
      for (const std::uint32_t word : row) words.push_back(word);
      rows.push_back(std::make_shared<const std::vector<std::uint32_t>>(std::move(words)));
    }

    auto commands = std::make_shared<std::deque<compiler::KernelCommand>>();
    package_.kernel_commands = commands;
    for (const auto entry_point : in.getEntryPoints()) {
      LoweredTileProgram& program =
          package_.programs.emplace_back(LoweredTileProgram{entry_point.getTile(), {}});
      const auto steps = entry_point.getSteps();
      program.steps.reserve(steps.size());
      for (const auto step : steps) {
        switch (step.which()) {
          case wire::Step::EXCHANGE: {
            const auto exchange = step.getExchange();
            if (exchange.getRow() >= rows.size())
              return fail("tile ", program.tile, " exchange step names row ", exchange.getRow(), " of ",
                          rows.size());
            program.steps.emplace_back(
                LoweredTileStep::Exchange{exchange.getPhase(), exchange.getEpoch(), rows[exchange.getRow()]});
            break;
          }
          case wire::Step::COMPUTE: {
            Result<compiler::LoweredComputeCommand> command =
                detail::decode_command(step.getCompute(), kernels, budget_, program.tile, *commands);
            if (!command) return fail("tile ", program.tile, ": ", command.error().message);
            program.steps.emplace_back(LoweredTileStep::Compute{
                std::make_unique<compiler::LoweredComputeCommand>(std::move(*command))});
            break;
          }
          case wire::Step::IDLE:
            program.steps.emplace_back(LoweredTileStep::IdleCompute{compiler::OpId{step.getIdle().getOp()},
                                                                    step.getIdle().getPhase()});
            break;
          default:
            return fail("tile ", program.tile, " step ", program.steps.size(), " has an unknown kind");
        }
      }
    }
    return {};
  }

  Result<void> decode_profiles(wire::Package::Reader in) {
    for (const auto write : in.getConfigurationWrites())
      package_.configuration_writes.push_back(
          ConfigurationWrite{write.getTile(), write.getRegister(), write.getValue()});
    for (const auto phase : in.getExecutionProfile()) {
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
    const std::uint64_t count = in.getAllocations().size();
    if (Result<void> charged = budget_.charge(count * sizeof(compiler::Allocation), "allocations"); !charged)
      return charged;
    package_.allocations.reserve(count);
    for (const auto allocation : in.getAllocations()) {
      const auto kind = allocation.getKind();
      AllocationKind decoded;
      switch (kind.which()) {
        case wire::Allocation::Kind::HOME:
          break;
        case wire::Allocation::Kind::HOME_ALIAS_OF:
          decoded = AllocationKind::HomeAlias{compiler::TensorId{kind.getHomeAliasOf()}};
          break;
        case wire::Allocation::Kind::EXCHANGE_STAGING_PHASE:
          decoded = AllocationKind::ExchangeStaging{kind.getExchangeStagingPhase()};
          break;
        default:
          return fail("allocation ", package_.allocations.size(), " has an unknown kind");
      }
      package_.allocations.push_back(compiler::Allocation{
          compiler::TensorId{allocation.getTensor()}, allocation.getTile(), allocation.getAddress(),
          allocation.getSize(), allocation.getLiveFrom(), allocation.getLiveUntil(), decoded});
    }
    return {};
  }

  Budget budget_;
  detail::Decompressor decompressor_;
  std::vector<std::vector<std::uint8_t>> blobs_;
  Package package_;
};

}  // namespace

namespace {

/// Decodes the contents of a package file whose header and digest were checked; `budget` has been charged
/// for the file already.
Result<Package> decode_contents(std::span<const std::uint8_t> contents, Budget budget) {
  if (contents.empty() || contents.size() % sizeof(capnp::word) != 0)
    return fail("the package message is not a whole number of 8-byte words: ", contents.size(), " bytes");
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(contents.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), contents.data(), contents.size());
  // Cap'n Proto reports malformed messages by throwing; nothing is thrown past this function. The digest
  // was checked, so a malformed message comes from a faulty writer, not from damage on the way.
  try {
    const std::size_t expected = capnp::expectedSizeInWordsFromPrefix(words);
    if (expected != words.size())
      return fail("the package message declares ", expected * sizeof(capnp::word), " bytes in a file of ",
                  contents.size());
    capnp::ReaderOptions limits;
    limits.traversalLimitInWords = words.size() * TRAVERSAL_PER_WORD;
    limits.nestingLimit = NESTING_LIMIT;
    capnp::FlatArrayMessageReader message(words, limits);
    return Decoder(budget).decode(message.getRoot<wire::Package>());
  } catch (const kj::Exception&) {
    return fail("the package message does not follow the package schema");
  }
}

Result<void> charge_file(Budget& budget, std::uint64_t bytes) {
  return budget.charge(bytes, "the file");
}

}  // namespace

Result<Package> read_package(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
  Budget budget(options.memory_limit);
  if (Result<void> checked =
          detail::check_header(bytes.first(std::min(bytes.size(), detail::HEADER_BYTES)), bytes.size());
      !checked)
    return std::unexpected(checked.error());
  if (Result<void> charged = charge_file(budget, bytes.size()); !charged)
    return std::unexpected(charged.error());
  const auto contents = detail::open_frame(bytes);
  if (!contents) return std::unexpected(contents.error());
  return decode_contents(*contents, budget);
}

Result<Package> read_package(const std::filesystem::path& path, const ReadOptions& options) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return fail("cannot open ", path.string(), ": ", error.message());
  if (std::filesystem::is_directory(status))
    return fail(path.string(), " is a directory, not a package file");
  if (!std::filesystem::is_regular_file(status)) return fail(path.string(), " is not a regular file");
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot open ", path.string(), ": ", std::strerror(errno));
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) return fail("cannot read ", path.string(), ": ", error.message());
  // The header first: a file that is no package, or is cut short, is told so before it is read whole.
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, detail::HEADER_BYTES)));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) return fail("cannot read ", path.string(), ": ", std::strerror(errno));
  if (Result<void> checked = detail::check_header(bytes, size); !checked)
    return std::unexpected(checked.error());
  Budget budget(options.memory_limit);
  if (Result<void> charged = charge_file(budget, size); !charged) return std::unexpected(charged.error());
  bytes.resize(static_cast<std::size_t>(size));
  file.read(reinterpret_cast<char*>(bytes.data() + detail::HEADER_BYTES),
            static_cast<std::streamsize>(size - detail::HEADER_BYTES));
  if (!file) return fail("cannot read ", path.string(), ": ", std::strerror(errno));
  const auto contents = detail::open_frame(bytes);
  if (!contents) return std::unexpected(contents.error());
  return decode_contents(*contents, budget);
}

}  // namespace yoru::package
