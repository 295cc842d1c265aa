/*
 * Builds packages from planned GEMM and MLP inputs, writes them as framed bytes, reads them back
 * and checks that the read package equals the built one and writes back identically. Build-time
 * refusals are tested by editing `PackageInputs` before `build`, and read-time refusals by
 * damaging the bytes. Damage to the frame is made directly on the bytes; damage inside the message
 * goes through `edited`, which decodes the Cap'n Proto message, lets a case change it and frames
 * it again with a fresh digest, so the frame check passes and the decoder's own checks must catch
 * it. Nested packed messages such as steps and allocations are edited through `edit_packed`, which
 * stores them back raw. The last tests load a read-back package onto the device model page by page
 * and require the same output bytes as an in-memory run of the same plan.
 */
#include "yoru/package/package.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "frame.hpp"
#include "package_fixtures.hpp"
#include "packed.hpp"
#include "yoru/model/formats.hpp"
#include "yoru/model/gemm.hpp"
#include "yoru/model/run.hpp"
#include "yoru/model/sram.hpp"
#include "yoru/package/package.capnp.h"

namespace yoru::package {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::BlockedGemmConfig;
using compiler::BlockedMlpConfig;
using compiler::GemmDataType;
using compiler::KernelCommand;
using compiler::LIVE_TO_END;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::Phase;
using compiler::Schedule;
using compiler::TensorId;
using compiler::testing::small_gemm_config;
using compiler::testing::small_mlp_config;
using testing::PackageInputs;

// Builds the small GEMM's package inputs by default; a failure is recorded through `EXPECT_TRUE`
// with the planner's error.
PackageInputs gemm_inputs(const BlockedGemmConfig& config = small_gemm_config()) {
  auto inputs = testing::gemm_package_inputs(config);
  EXPECT_TRUE(inputs.has_value()) << inputs.error();
  return std::move(*inputs);
}

// On a write failure the failure is recorded and an empty byte vector returned, which later reads
// then refuse.
std::vector<std::uint8_t> written(const Package& package) {
  auto bytes = write_package(package);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// On a build failure the failure is recorded and a default `Package` returned, so later
// comparisons fail with their own messages.
Package built(const PackageInputs& inputs) {
  auto package = inputs.build();
  EXPECT_TRUE(package.has_value()) << package.error();
  return package ? std::move(*package) : Package{};
}

// A package whose GEMM weights are one incompressible block (blob 0, raw, at 0xa0300 on tile 0) and one
// compressible bias (blob 1, zstd, at 0xd0000 on tile 0).
std::vector<std::uint8_t> two_blob_package() {
  PackageInputs inputs = gemm_inputs();
  // A 1 x 64 F16 weight of tensor 99 at 0xD0000 on tile 0, so 64 * 2 = 128 bytes.
  Binding bias = testing::blocked_binding(
      "bias", BindingRole::Weight, ElementType::F16, 1, 64, BlockOrder::Rows,
      {{.tensor = TensorId{99}, .tile = 0, .address = 0xD0000, .rows = 1, .columns = 64}});
  // 128 bytes all equal to 7: these compress, while the scrambled `right` weights stay raw, giving
  // one blob of each encoding.
  inputs.weights["bias"] = std::vector<std::uint8_t>(128, 7);
  inputs.bindings.push_back(std::move(bias));
  return written(built(inputs));
}

// The Cap'n Proto message of a package file, as words.
kj::Array<capnp::word> message_words(const std::vector<std::uint8_t>& bytes) {
  // `open_frame` checks the file header and digest and gives the message bytes.
  const auto contents = detail::open_frame(bytes);
  EXPECT_TRUE(contents.has_value()) << contents.error();
  if (!contents) return kj::heapArray<capnp::word>(0);
  // The bytes are copied into a word array because Cap'n Proto's flat reader takes word-aligned
  // words; the message is a whole number of 8-byte words.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(contents->size() / sizeof(capnp::word));
  std::memcpy(words.begin(), contents->data(), contents->size());
  return words;
}

// Rewrites the message of package file `bytes`, lets `edit` change it and frames it again with a fresh
// digest, so that the damage reaches the decoder's own checks.
std::vector<std::uint8_t> edited(const std::vector<std::uint8_t>& bytes,
                                 const std::function<void(wire::Package::Builder)>& edit) {
  const kj::Array<capnp::word> words = message_words(bytes);
  capnp::FlatArrayMessageReader reader(words);
  capnp::MallocMessageBuilder message;
  // The reader's root is copied into a fresh builder, since a flat reader cannot be changed in
  // place.
  message.setRoot(reader.getRoot<wire::Package>());
  edit(message.getRoot<wire::Package>());
  const kj::Array<capnp::word> out = capnp::messageToFlatArray(message);
  // Framing again computes a new digest over the edited message, so the damage passes the frame
  // check and reaches the decoder.
  return detail::frame(out.asBytes());
}

// Lets `edit` change the message of root `Root` packed in `packed`, and stores it back uncompressed.
template <typename Root>
void edit_packed(wire::Packed::Builder packed, const std::function<void(typename Root::Builder)>& edit) {
  // The packed message may be zstd-compressed; `unpack` gives its decoded message, whose root is
  // copied into a builder to be edited.
  detail::Decompressor decompressor;
  const auto unpacked = detail::unpack(packed.asReader(), decompressor, "a packed message");
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error();
  capnp::MallocMessageBuilder message;
  message.setRoot((*unpacked)->template root<Root>());
  edit(message.getRoot<Root>());
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  // Stored back raw with its byte count as the declared size, so a case need not recompress and
  // the declared size matches until the case changes it.
  packed.setEncoding(wire::Blob::Encoding::RAW);
  packed.setSize(words.asBytes().size());
  packed.setData(words.asBytes());
}

// Lets `edit` change the steps of tile `tile`.
void edit_steps(wire::Package::Builder package, unsigned tile,
                const std::function<void(capnp::List<wire::Step>::Builder)>& edit) {
  // `tile` indexes the entry points, whose step message is itself packed inside the package
  // message.
  edit_packed<wire::TileSteps>(package.getEntryPoints()[tile].getSteps(),
                               [&](wire::TileSteps::Builder steps) { edit(steps.getSteps()); });
}

// Lets `edit` change the allocations.
void edit_allocations(wire::Package::Builder package,
                      const std::function<void(capnp::List<wire::Allocation>::Builder)>& edit) {
  edit_packed<wire::Allocations>(package.getAllocations(), [&](wire::Allocations::Builder allocations) {
    edit(allocations.getAllocations());
  });
}

// A successful read becomes the sentinel "read without error", so every case compares one string.
std::string read_error(const std::vector<std::uint8_t>& bytes, const ReadOptions& options = {}) {
  const auto package = read_package(bytes, options);
  return package ? "read without error" : package.error().message;
}

std::string outline_error(const std::vector<std::uint8_t>& bytes) {
  const auto outline = read_package_outline(bytes);
  return outline ? "read without error" : outline.error().message;
}

// Three packages are checked: the small GEMM, the small MLP, and an MLP spread over 64 tiles.
TEST(PackageRoundTrip, GemmAndMlpReadBackEqualAndRewriteIdentically) {
  const auto mlp = testing::mlp_package_inputs(small_mlp_config());
  ASSERT_TRUE(mlp.has_value()) << mlp.error();
  // On 64 tiles most steps of a computing tile come between its commands, whose metadata is read apart.
  BlockedMlpConfig wide = small_mlp_config();
  wide.tile_count = 64;
  wide.batch = 48;
  wide.width = 256;
  const auto wide_mlp = testing::mlp_package_inputs(wide);
  ASSERT_TRUE(wide_mlp.has_value()) << wide_mlp.error();
  const PackageInputs gemm = gemm_inputs();
  for (const PackageInputs* inputs : {&gemm, &*mlp, &*wide_mlp}) {
    const Package package = built(*inputs);
    const std::vector<std::uint8_t> bytes = written(package);
    const auto read = read_package(bytes);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, package);
    // Writing the read package gives the same bytes, so nothing is lost or reordered on the way
    // back.
    EXPECT_EQ(written(*read), bytes);
    // What a loader needs is all there: one program per tile and every weight block in an SRAM image.
    EXPECT_EQ(read->programs.size(), inputs->schedule.tile_count);
    EXPECT_EQ(read->programs, inputs->programs);
    // The run-time estimate read back is the compilation's own.
    const auto exchanges = inputs->schedule.lower_exchanges(exchange::Topology::vrex());
    ASSERT_TRUE(exchanges.has_value());
    const auto compiled = compiler::estimate_run_time(inputs->schedule, inputs->programs,
                                                      compiler::exchange_work(inputs->schedule, *exchanges));
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    EXPECT_EQ(run_time_estimate(*read), compiled);
  }
}

TEST(PackageRoundTrip, FilesHoldTheSameBytes) {
  const Package package = built(gemm_inputs());
  // The process id in the name keeps concurrent runs of the test from sharing a file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("yoru_package_test_" + std::to_string(::getpid()) + ".yoru");
  ASSERT_TRUE(write_package(package, path).has_value());
  const auto read = read_package(path);
  // The file is removed before the checks, so a failing assertion leaves nothing behind and the
  // second read below sees a missing file.
  std::filesystem::remove(path);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, package);
  EXPECT_EQ(read_package(path).error().message,
            "cannot open " + path.string() + ": No such file or directory");
  // A directory path is refused with its own message rather than an open error.
  EXPECT_EQ(read_package(path.parent_path()).error().message,
            path.parent_path().string() + " is a directory, not a package file");
}

TEST(PackageRoundTrip, TextsKeepTheirNulBytes) {
  // Names, element orders, kernel keys and metadata are byte strings: a NUL inside one ends nothing, on
  // the way out as on the way in.
  const std::string nul("a\0b", 3);
  PackageInputs inputs = gemm_inputs();
  for (Phase& phase : inputs.schedule.phases)
    if (auto* compute = std::get_if<Phase::Compute>(&phase.value))
      for (KernelCommand& command : compute->commands) {
        // The NUL-bearing role and metadata go into the schedule's commands.
        command.specialization.role += nul;
        command.metadata.set("note" + nul, nul);
      }
  // Lowering again carries the changed commands into the tile programs, which are what the package
  // stores.
  auto programs = inputs.schedule.lower_tile_programs(exchange::Topology::vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  inputs.programs = std::move(*programs);
  inputs.bindings[0].name += nul;
  const Package package = built(inputs);
  const auto read = read_package(written(package));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->bindings[0].name, "left" + nul);
  EXPECT_EQ(*read, package);
}

TEST(PackageBuild, EqualInputsGiveIdenticalBytes) {
  // Two separate builds from equal inputs must write the same bytes.
  EXPECT_EQ(written(built(gemm_inputs())), written(built(gemm_inputs())));
}

TEST(PackageBuild, WeightsBecomeSegmentsAtTheirBlocks) {
  const PackageInputs inputs = gemm_inputs();
  const Package package = built(inputs);
  const Binding& right = inputs.bindings[1];
  const std::vector<std::uint8_t>& weights = inputs.weights.at("right");
  std::size_t offset = 0;
  for (const compiler::BlockPlacement& block : right.blocks) {
    // A block holds rows * columns elements of two bytes each, so the weight buffer is consumed
    // block after block in the binding's order.
    const std::size_t size = std::size_t{block.rows} * block.columns * 2;
    const auto image = std::ranges::find(package.tile_images, block.tile, &TileImage::tile);
    ASSERT_NE(image, package.tile_images.end());
    const auto segment = std::ranges::find(image->segments, block.address, &Segment::address);
    ASSERT_NE(segment, image->segments.end());
    EXPECT_TRUE(std::ranges::equal(segment->bytes, std::span(weights).subspan(offset, size)));
    offset += size;
  }
  // The blocks use up the weight buffer exactly, with no bytes left over.
  EXPECT_EQ(offset, weights.size());
}

TEST(PackageBuild, InputsStreamInBeforeTheFirstPhaseAndOutputsOutAfterTheLast) {
  const PackageInputs inputs = gemm_inputs();
  const Package package = built(inputs);
  const std::size_t left_blocks = inputs.bindings[0].blocks.size();
  const std::size_t output_blocks = inputs.bindings[2].blocks.size();
  // Host calls list direction, binding index, phase, first page and page count: input `left` is
  // sent before phase 0 on pages [0, left_blocks), and `output` is fetched at `phase_count`, after
  // the last phase, on the pages that follow.
  EXPECT_EQ(package.host_calls, (std::vector<HostCall>{{HostDirection::ToDevice, 0, 0, 0, left_blocks},
                                                       {HostDirection::FromDevice, 2, package.phase_count,
                                                        left_blocks, output_blocks}}));
  ASSERT_EQ(package.host_pages.size(), left_blocks + output_blocks);
  const compiler::BlockPlacement& first_output = inputs.bindings[2].blocks[0];
  // The first output page maps that block's tile and address, 2 bytes per element, and starts at
  // host offset 0 of the output buffer.
  EXPECT_EQ(package.host_pages[left_blocks],
            (HostPage{first_output.tile, first_output.address,
                      std::uint32_t{first_output.rows} * first_output.columns * 2, 0}));
  const HostPage& second_left = package.host_pages[1];
  // Within a binding, pages follow each other in the host buffer: the second page starts where the
  // first one's bytes end.
  EXPECT_EQ(second_left.host_offset, package.host_pages[0].size);
}

TEST(PackageBuild, RowShardsBindLikeBlocks) {
  PackageInputs inputs = gemm_inputs();
  using compiler::rowwise::RowShardPlacement;
  const auto halves = [](std::uint32_t address) {
    // Two 12-row halves of a 24 x 64 F16 matrix, one on tile 0 and one on tile 1, both at the same
    // SRAM address.
    return std::vector<RowShardPlacement>{{TensorId{50}, address, 0, 0, 12, 64},
                                          {TensorId{51}, address, 1, 12, 12, 64}};
  };
  inputs.bindings.push_back(
      {"residual", BindingRole::Input, ElementType::F16, {24, 64}, BlockOrder::Rows, {}, halves(0xD8000)});
  inputs.bindings.push_back(
      {"gamma", BindingRole::Weight, ElementType::F16, {24, 64}, BlockOrder::Rows, {}, halves(0xDC000)});
  // 2 shards x 12 rows x 64 columns x 2 bytes = 3072 bytes of gamma.
  inputs.weights["gamma"] = testing::scrambled_bytes(2 * 12 * 64 * 2, 5);
  const Package package = built(inputs);

  const HostCall& residual = package.host_calls.back();
  // `residual` is binding 3, sent before phase 0 on the last two pages.
  EXPECT_EQ(residual, (HostCall{HostDirection::ToDevice, 3, 0, package.host_pages.size() - 2, 2}));
  // The second shard's page is on tile 1 at 0xD8000: 12 * 64 * 2 = 1536 bytes, starting 1536 bytes
  // into the host buffer, after the first shard's.
  EXPECT_EQ(package.host_pages.back(), (HostPage{1, 0xD8000, 1536, 1536}));
  const Segment& gamma_on_tile_1 = package.tile_images[1].segments.back();
  EXPECT_EQ(gamma_on_tile_1.address, 0xDC000u);
  // Tile 1's segment holds gamma's second half, the bytes from offset 1536 on; `tile_images[1]` is
  // taken to be tile 1's image.
  EXPECT_TRUE(std::ranges::equal(gamma_on_tile_1.bytes, std::span(inputs.weights["gamma"]).subspan(1536)));

  const auto read = read_package(written(package));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, package);
}

// One 64-byte transfer 0 -> 1 (home at 0x62000, staging at 0x52000), then a kernel on tile 1 that reads the
// staged copy and writes a 128-byte tensor.
Schedule transfer_then_compute() {
  Schedule schedule;
  schedule.tile_count = 2;
  // Phase 0 moves 64 bytes of tensor 0 from tile 0 to tile 1.
  schedule.phases.push_back(Phase::Exchange{{{0, 1, TensorId{0}, 64}}});
  schedule.phases.push_back(Phase::Compute{
      {1}, {KernelCommand{1, TensorId{1}, {TensorId{0}}, {16, 2, 4}, {"copy_u64", {}, 6, "", 8}, {}}}});
  // Tensor 0 lives at home on tile 0 from phase 0 on, its staged copy on tile 1 is kept for phase
  // 0, and tensor 1's 128-byte home on tile 1 is live from phase 1 on.
  schedule.allocations = {Allocation{TensorId{0}, 0, 0x62000, 64, 0, LIVE_TO_END, AllocationKind::Home{}},
                          Allocation{TensorId{0}, 1, 0x52000, 64, 0, 1, AllocationKind::ExchangeStaging{0}},
                          Allocation{TensorId{1}, 1, 0x60000, 128, 1, LIVE_TO_END, AllocationKind::Home{}}};
  return schedule;
}

TEST(PackageBuild, ProfilesCountCyclesWordsAndLiveBytes) {
  const Schedule schedule = transfer_then_compute();
  const auto programs = schedule.lower_tile_programs(exchange::Topology::vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  const auto package = build_package(schedule, *programs, {}, {});
  ASSERT_TRUE(package.has_value()) << package.error();
  // The copy's slowest worker moves 3 units = 3 vectors at 6 cycles, + 50 for the command and 100 for the
  // phase's barrier.
  EXPECT_EQ(package->execution_profile, (std::vector<PhaseProfile>{{PhaseKind::Exchange, 186, 16, 16, 2},
                                                                   {PhaseKind::Compute, 168, 0, 0, 0}}));
  const auto estimate = run_time_estimate(*package);
  ASSERT_TRUE(estimate.has_value()) << estimate.error();
  // The total is the sum of the two phases' cycles, 186 + 168.
  EXPECT_EQ(estimate->total_cycles, 186u + 168u);
  EXPECT_EQ(estimate->fabric_bound_cycles, 16u);
  // Phase 0 holds tensor 0's home and staging copy, 64 + 64 = 128 bytes; phase 1 holds that home
  // and tensor 1, 64 + 128 = 192, with the staging copy gone. Tile 0 peaks at 64 and tile 1 at
  // 128.
  EXPECT_EQ(package->memory_profile.phase_live_bytes, (std::vector<std::uint64_t>{128, 192}));
  EXPECT_EQ(package->memory_profile.tile_peak_bytes,
            (std::map<std::uint16_t, std::uint64_t>{{0, 64}, {1, 128}}));
}

TEST(PackageBuild, MemoryProfileCountsAnAliasOnceWithItsHome) {
  Schedule schedule = transfer_then_compute();
  // Tensor 2 occupies tensor 1's bytes at 0x60000, so an alias adds nothing: the profile keeps 128
  // and 192 and the same tile peaks.
  schedule.allocations.push_back(
      Allocation{TensorId{2}, 1, 0x60000, 128, 1, LIVE_TO_END, AllocationKind::HomeAlias{TensorId{1}}});
  const auto programs = schedule.lower_tile_programs(exchange::Topology::vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  const auto package = build_package(schedule, *programs, {}, {});
  ASSERT_TRUE(package.has_value()) << package.error();
  EXPECT_EQ(package->memory_profile.phase_live_bytes, (std::vector<std::uint64_t>{128, 192}));
  EXPECT_EQ(package->memory_profile.tile_peak_bytes,
            (std::map<std::uint16_t, std::uint64_t>{{0, 64}, {1, 128}}));
}

// transfer_then_compute with tensor 2 reusing tensor 1's home in place, as a package.
std::vector<std::uint8_t> allocations_of_every_kind() {
  Schedule schedule = transfer_then_compute();
  schedule.allocations.push_back(
      Allocation{TensorId{2}, 1, 0x60000, 128, 1, LIVE_TO_END, AllocationKind::HomeAlias{TensorId{1}}});
  const auto programs = schedule.lower_tile_programs(exchange::Topology::vrex());
  EXPECT_TRUE(programs.has_value()) << programs.error();
  const auto package = build_package(schedule, *programs, {}, {});
  EXPECT_TRUE(package.has_value()) << package.error();
  // The built package keeps the schedule's allocations unchanged and in their order.
  EXPECT_EQ(package->allocations, schedule.allocations);
  return written(*package);
}

TEST(PackageRoundTrip, AllocationsOfEveryKindComeBackInOrderWithThePhaseKinds) {
  const auto read = read_package(allocations_of_every_kind());
  ASSERT_TRUE(read.has_value()) << read.error();
  const Schedule original = transfer_then_compute();
  EXPECT_EQ(read->allocations, (std::vector<Allocation>{original.allocations[0],
                                                        original.allocations[1],
                                                        original.allocations[2],
                                                        {TensorId{2}, 1, 0x60000, 128, 1, LIVE_TO_END,
                                                         AllocationKind::HomeAlias{TensorId{1}}}}));
  // `schedule_of` rebuilds a schedule from the package alone, with its tile count, allocations and
  // each phase's kind.
  const Schedule schedule = schedule_of(*read);
  EXPECT_EQ(schedule.tile_count, 2);
  EXPECT_EQ(schedule.allocations, read->allocations);
  ASSERT_EQ(schedule.phases.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Phase::Exchange>(schedule.phases[0].value));
  EXPECT_TRUE(std::holds_alternative<Phase::Compute>(schedule.phases[1].value));
}

TEST(PackageRead, RejectsAllocationsOutsideTheProgram) {
  const std::vector<std::uint8_t> good = allocations_of_every_kind();
  // Makes a package edit that changes allocation `index` inside the packed allocation message.
  const auto allocation = [](unsigned index, std::function<void(wire::Allocation::Builder)> edit) {
    return [index, edit](wire::Package::Builder p) {
      edit_allocations(p, [&](auto allocations) { edit(allocations[index]); });
    };
  };
  const std::pair<std::function<void(wire::Package::Builder)>, std::string> cases[] = {
      {allocation(0, [](auto a) { a.setTile(2); }), "allocation of tensor 0 on tile 2 beyond tile count 2"},
      {allocation(2, [](auto a) { a.setAddress(0xE7FC0); }),
       "allocation of tensor 1 at 0xe7fc0 of 128 bytes on tile 1 lies outside tile SRAM"},
      {allocation(0,
                  [](auto a) {
                    // Address plus size exceeds 32 bits, so the bounds check must hold even when
                    // the end cannot be represented in 32 bits.
                    a.setAddress(0xFFFFFFF0);
                    a.setSize(0xFFFFFFFF);
                  }),
       "allocation of tensor 0 at 0xfffffff0 of 4294967295 bytes on tile 0 lies outside tile SRAM"},
      {allocation(1, [](auto a) { a.getKind().setExchangeStagingPhase(2); }),
       "allocation of tensor 0 on tile 1 stages for phase 2 beyond phase count 2"},
  };
  // Each case is framed with a fresh digest, so it is the allocation checks that refuse it.
  for (const auto& [edit, message] : cases) EXPECT_EQ(read_error(edited(good, edit)), message);

  // The allocations are unpacked last, so the largest limit that stops the package stops at them.
  std::uint64_t limit = good.size();
  while (read_error(good, {.memory_limit = limit + 1}) != "read without error") ++limit;
  EXPECT_EQ(read_error(good, {.memory_limit = limit}),
            "reading the package takes more than the memory limit of " + std::to_string(limit) +
                " bytes (allocations)");
}

TEST(PackageBuild, RejectsBindingsAndWeightsThatDoNotFit) {
  struct Case {
    std::function<void(PackageInputs&)> edit;
    std::string message;
  };
  // The small GEMM plans two tiles, and `right`'s F16 weights take 4096 bytes, so one byte removed
  // leaves 4095 and F32 doubles the block to 8192.
  const Case cases[] = {
      {[](PackageInputs& in) { in.weights.erase("right"); }, "no weight data for binding right"},
      {[](PackageInputs& in) { in.weights["right"].pop_back(); },
       "weight data for binding right holds 4095 bytes, not 4096"},
      {[](PackageInputs& in) { in.weights["left"] = {1}; },
       "weight data for left, which is no weight binding"},
      {[](PackageInputs& in) { in.bindings[2].name = "left"; }, "binding left is named twice"},
      {[](PackageInputs& in) { in.bindings[1].element_type = ElementType::F32; },
       "binding right block at 0xa0300 on tile 0 holds 8192 bytes as F32, where its plan allocated 4096"},
      {[](PackageInputs& in) { in.bindings[0].shape = {24}; }, "binding left shape is not two-dimensional"},
      {[](PackageInputs& in) { in.bindings[0].shape[0] = 23; },
       "binding left block of tensor 1 lies outside its shape"},
      {[](PackageInputs& in) { in.bindings[2].blocks[0].tile = 2; },
       "binding output block on tile 2 beyond tile count 2"},
      {[](PackageInputs& in) { in.bindings[1].blocks[0].address = 0xE7400; },
       "binding right block at 0xe7400 on tile 0 lies outside tile SRAM"},
      {[](PackageInputs& in) {
         // A second binding over `right`'s blocks puts two segments at the same address on tile 0.
         in.bindings.push_back(in.bindings[1]);
         in.bindings.back().name = "copy";
         in.weights["copy"] = in.weights["right"];
       },
       "segments at 0xa0300 and 0xa0300 on tile 0 overlap"},
      {[](PackageInputs& in) {
         // Row shards are accepted only on an F16 binding.
         in.bindings[2].row_shards = {{TensorId{9}, 0xD8000, 0, 0, 12, 64}};
         in.bindings[2].element_type = ElementType::F32;
       },
       "binding output holds row shards but is not F16"},
      {[](PackageInputs& in) { in.programs.pop_back(); }, "1 tile programs for 2 tiles"},
  };
  for (const Case& c : cases) {
    PackageInputs inputs = gemm_inputs();
    c.edit(inputs);
    const auto package = inputs.build();
    ASSERT_FALSE(package.has_value()) << c.message;
    EXPECT_EQ(package.error().message, c.message);
    // `to_string` adds the "invalid package: " prefix to the bare message.
    EXPECT_EQ(package.error().to_string(), "invalid package: " + c.message);
  }
}

TEST(PackageWrite, RefusesAPackageThatDoesNotHoldTogether) {
  Package package = built(gemm_inputs());
  // Tile 1's last step is taken to be a compute step; dropping its command makes the package
  // inconsistent, and the writer refuses it.
  std::get<LoweredTileStep::Compute>(package.programs[1].steps.back().value).command.reset();
  EXPECT_EQ(write_package(package).error().message, "tile 1: compute step without a command");
}

TEST(PackageDedup, RepeatedWeightBlocksAreStoredOnce) {
  // 128 x 128 x 128 in F16 with 32-row inner blocks: eight 4 KiB weight blocks, only two of them distinct.
  BlockedGemmConfig config = small_gemm_config();
  config.inner_dimension = config.columns = 128;
  config.tile_count = 4;
  PackageInputs inputs = gemm_inputs(config);
  const Binding& right = inputs.bindings[1];
  ASSERT_EQ(right.blocks.size(), 8u);
  std::vector<std::uint8_t>& weights = inputs.weights["right"];
  weights.clear();
  for (std::size_t block = 0; block < right.blocks.size(); ++block) {
    // Seeds alternate 1, 2, 1, 2 by block parity, so the eight 4096-byte blocks hold two distinct
    // contents.
    const std::vector<std::uint8_t> bytes = testing::scrambled_bytes(4096, block % 2 + 1);
    weights.insert(weights.end(), bytes.begin(), bytes.end());
  }
  const Package package = built(inputs);
  const std::vector<std::uint8_t> bytes = written(package);

  const kj::Array<capnp::word> words = message_words(bytes);
  capnp::FlatArrayMessageReader reader(words);
  const auto root = reader.getRoot<wire::Package>();
  EXPECT_EQ(root.getBlobs().size(), 2u);
  // Only the two distinct blobs are stored, 2 * 4096 bytes, while all eight segments remain and
  // point into them.
  EXPECT_EQ(root.getHeader().getBlobBytes(), 2u * 4096);
  std::size_t segments = 0;
  for (const auto image : root.getTileImages()) segments += image.getSegments().size();
  EXPECT_EQ(segments, 8u);
  const auto read = read_package(bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, package);
}

TEST(PackageRead, RejectsEveryTruncation) {
  const std::vector<std::uint8_t> bytes = two_blob_package();
  const std::size_t contents = bytes.size() - detail::HEADER_BYTES;
  EXPECT_EQ(read_error({}), "package is empty");
  // Every prefix length up to 64 is tried, then every 37th, which covers the header boundary at
  // `HEADER_BYTES` and many cuts in the contents.
  for (std::size_t size = 1; size < bytes.size(); size += size < 64 ? 1 : 37) {
    const std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(read_error(prefix), size < detail::HEADER_BYTES
                                      ? "package is truncated: the file holds " + std::to_string(size) +
                                            " bytes, less than its " + "56-byte header"
                                      : "package is truncated: its header declares " +
                                            std::to_string(contents) + " bytes of contents, the file holds " +
                                            std::to_string(size - detail::HEADER_BYTES));
  }
  std::vector<std::uint8_t> padded = bytes;
  // Three zero bytes past the declared end are refused as trailing bytes.
  padded.resize(bytes.size() + 3);
  EXPECT_EQ(read_error(padded), "package has 3 bytes after its end: its header declares " +
                                    std::to_string(contents) + " bytes of contents, the file holds " +
                                    std::to_string(contents + 3));
}

TEST(PackageRead, TellsAFileThatIsNoPackage) {
  const std::string not_a_package =
      "not a YORU21 package: the file does not begin with the package signature (a package written before "
      "format version 3 has none: compile it again)";
  const std::string text = "# A README\nwith some text that is no package at all, longer than a header.\n";
  EXPECT_EQ(read_error({text.begin(), text.end()}), not_a_package);
  // A package of format version 2 began with its Cap'n Proto segment table.
  EXPECT_EQ(read_error({0, 0, 0, 0, 0x10, 0, 0, 0}), not_a_package);
  // Three bytes that agree with the signature as far as they go are reported as a truncated
  // package instead.
  EXPECT_EQ(read_error({0x89, 'Y', 'O'}),
            "package is truncated: the file holds 3 bytes, less than its 56-byte header");

  const std::vector<std::uint8_t> good = two_blob_package();
  std::vector<std::uint8_t> bytes = good;
  // Byte 8 holds the format version; version 3 gets its own hint to compile the model again.
  bytes[8] = 5;
  EXPECT_EQ(read_error(bytes), "unsupported format version 5: this reader takes version 4 only");
  bytes[8] = 3;
  EXPECT_EQ(read_error(bytes),
            "unsupported format version 3: this reader takes version 4 only (the package was written by an "
            "older yoru: compile it again)");
  bytes = good;
  // Setting byte 13 gives flags 0x100, so the flags start at byte 12 with the low byte first.
  bytes[13] = 1;
  EXPECT_EQ(read_error(bytes), "the header sets flags 0x100, which format version 4 does not define");
  bytes = good;
  // Byte 24 lies in the header's digest, so changing it makes the contents disagree with the
  // digest.
  bytes[24] ^= 0x80;
  EXPECT_EQ(read_error(bytes),
            "the contents do not match the SHA-256 digest in the header: the file is damaged");
}

// Every single flipped bit of a small package, in its header, its digest or its message, is refused before
// anything is decoded: none reads back as a package, so none can run to a different result.
TEST(PackageRead, RefusesEveryFlippedBit) {
  const std::vector<std::uint8_t> good = two_blob_package();
  ASSERT_EQ(read_error(good), "read without error");
  std::vector<std::uint8_t> bytes = good;
  std::size_t refused = 0;
  std::map<std::string, std::size_t> reasons;
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::uint8_t& byte = bytes[bit / 8];
    // Flips one bit; the byte is restored before the next iteration so that each read sees exactly
    // one changed bit.
    byte ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const auto package = read_package(bytes);
    // The outline checks the same digest, though it decodes less.
    if (read_package_outline(bytes)) ADD_FAILURE() << "bit " << bit << " flipped reads back as an outline";
    byte = good[bit / 8];
    if (package) {
      ADD_FAILURE() << "bit " << bit << " flipped reads back as a package";
      continue;
    }
    ++refused;
    const std::string text = package.error().to_string();
    EXPECT_TRUE(text.starts_with("invalid package: ")) << text;
    // Reasons are counted by the message up to its first colon after the 17-character "invalid
    // package: " prefix.
    ++reasons[text.substr(0, text.find(':', 17))];
  }
  EXPECT_EQ(refused, good.size() * 8);
  // Nothing past the header is decoded: the digest catches every change to the message.
  EXPECT_EQ(reasons.at("invalid package: the contents do not match the SHA-256 digest in the header"),
            (good.size() - 24) * 8);
}

TEST(PackageRead, NamesWhatIsWrongWithADamagedPackage) {
  const std::vector<std::uint8_t> good = two_blob_package();
  ASSERT_EQ(read_error(good), "read without error");
  struct Case {
    std::string name;
    std::function<void(wire::Package::Builder)> edit;
    std::string message;
  };
  const auto blob = [](wire::Package::Builder p, unsigned index) { return p.getBlobs()[index]; };
  // Changes one blob's declared size and adjusts the header's blob byte total by the same amount,
  // so only that blob's own size check can fire.
  const auto resize_blob = [blob](wire::Package::Builder p, unsigned index, std::uint32_t size) {
    p.getHeader().setBlobBytes(p.getHeader().getBlobBytes() - blob(p, index).getSize() + size);
    blob(p, index).setSize(size);
  };
  const Case cases[] = {
      {"unknown version", [](auto p) { p.getHeader().setFormatVersion(5); }, "unsupported format version 5"},
      {"version without the file header", [](auto p) { p.getHeader().setFormatVersion(2); },
       "unsupported format version 2"},
      {"flipped raw blob byte", [blob](auto p) { blob(p, 0).getData()[100] ^= 1; },
       "blob 0 does not match its digest"},
      {"flipped zstd blob byte", [blob](auto p) { blob(p, 1).getData()[4] ^= 0x40; },
       "blob 1 is not valid zstd data: Src size is incorrect"},
      {"wrong digest", [blob](auto p) { blob(p, 1).getDigest()[31] ^= 1; },
       "blob 1 does not match its digest"},
      {"short digest", [blob](auto p) { blob(p, 0).setDigest(kj::heapArray<kj::byte>(31)); },
       "blob 0 digest is 31 bytes, not 32"},
      {"unknown encoding", [blob](auto p) { blob(p, 0).setEncoding(static_cast<wire::Blob::Encoding>(9)); },
       "blob 0 has unknown encoding 9"},
      {"raw size smaller", [resize_blob](auto p) { resize_blob(p, 0, 4095); },
       "blob 0 holds 4096 bytes but declares 4095"},
      {"zstd size smaller", [resize_blob](auto p) { resize_blob(p, 1, 127); },
       "blob 1 unpacks to more than its declared 127 bytes"},
      {"zstd size larger", [resize_blob](auto p) { resize_blob(p, 1, 129); },
       "blob 1 unpacks to 128 bytes, not its declared 129"},
      {"size far larger", [resize_blob](auto p) { resize_blob(p, 1, 0xFFFFFFFF); },
       "reading the package takes more than the memory limit of 1073741824 bytes (blob contents)"},
      {"size far larger than the header says", [blob](auto p) { blob(p, 1).setSize(0xFFFFFFFF); },
       "blob sizes add up to 4294971391 bytes, the header declares 4224"},
      {"segment outside SRAM", [](auto p) { p.getTileImages()[0].getSegments()[0].setAddress(0xE7400); },
       "segment at 0xe7400 of 4096 bytes on tile 0 lies outside tile SRAM"},
      {"overlapping segments", [](auto p) { p.getTileImages()[0].getSegments()[1].setAddress(0xA1200); },
       "segments at 0xa0300 and 0xa1200 on tile 0 overlap"},
      {"dangling blob reference", [](auto p) { p.getTileImages()[0].getSegments()[0].setBlob(7); },
       "segment at 0xa0300 on tile 0 names blob 7 of 2"},
      {"segment size differs from its blob", [](auto p) { p.getTileImages()[0].getSegments()[0].setSize(8); },
       "segment at 0xa0300 on tile 0 declares 8 bytes, its blob holds 4096"},
      {"unused blob",
       [](auto p) {
         // Pointing segment 1 at blob 0, with blob 0's size, leaves blob 1 unused.
         p.getTileImages()[0].getSegments()[1].setBlob(0);
         p.getTileImages()[0].getSegments()[1].setSize(4096);
       },
       "blob 1 is not used by any segment"},
      {"dangling exchange row",
       [](auto p) { edit_steps(p, 0, [](auto steps) { steps[0].getExchange().setRow(1000); }); },
       "tile 0 exchange step names row 1000 of 4"},
      {"dangling kernel",
       [](auto p) { edit_steps(p, 0, [](auto steps) { steps[1].getCompute().setKernel(50); }); },
       "tile 0: command at phase 1 names kernel 50 of 2"},
      {"dangling binding", [](auto p) { p.getHostCalls()[0].setBinding(9); },
       "host call names binding 9 of 4"},
      {"host calls sharing pages", [](auto p) { p.getHostCalls()[1].setFirstPage(0); },
       "host call for binding output takes page 0, which an earlier call takes"},
      {"unknown role", [](auto p) { p.getBindings()[0].setRole(static_cast<wire::BindingRole>(7)); },
       "binding left has unknown role 7"},
      {"unknown element order", [](auto p) { p.getBindings()[0].setElementOrder("banana"); },
       "binding left has element order \"banana\", neither rows nor panels"},
      {"missing program", [](auto p) { p.getHeader().setTileCount(3); }, "2 tile programs for 3 tiles"},
      {"step beyond the phases",
       [](auto p) { edit_steps(p, 1, [](auto steps) { steps[0].getExchange().setPhase(9); }); },
       "tile 1 step at phase 9 beyond phase count 4"},
      {"host call beyond the phases", [](auto p) { p.getHeader().setPhaseCount(1); },
       "host call for binding output at phase 4 beyond phase count 1"},
      {"flipped zstd step byte", [](auto p) { p.getEntryPoints()[0].getSteps().getData()[4] ^= 0x40; },
       "the step message of tile 0 is not valid zstd data: Src size is incorrect"},
      {"step message of no whole words", [](auto p) { p.getEntryPoints()[0].getSteps().setSize(12); },
       "the step message of tile 0 unpacks to 12 bytes, not a whole number of 8-byte words"},
      {"raw step message shorter than declared",
       [](auto p) {
         // The no-op edit stores the step message raw, so its declared size can be set 8 bytes
         // past the 336 bytes it holds.
         edit_steps(p, 0, [](auto) {});
         p.getEntryPoints()[0].getSteps().setSize(p.getEntryPoints()[0].getSteps().getSize() + 8);
       },
       "the step message of tile 0 holds 336 bytes but declares 344"},
      {"words after the step message",
       [](auto p) {
         // The step message is stored raw, and 8 zero bytes are appended, making it 344 bytes of
         // which the message takes 336.
         edit_steps(p, 0, [](auto) {});
         auto steps = p.getEntryPoints()[0].getSteps();
         kj::Array<kj::byte> longer = kj::heapArray<kj::byte>(steps.getData().size() + 8);
         std::memcpy(longer.begin(), steps.getData().begin(), steps.getData().size());
         std::memset(longer.begin() + steps.getData().size(), 0, 8);
         steps.setSize(longer.size());
         steps.setData(longer);
       },
       "the step message of tile 0 takes 336 of its 344 bytes"},
      {"metadata for fewer commands",
       [](auto p) {
         // Tile 1 has two commands; its metadata is cut to none.
         edit_packed<wire::TileMetadata>(p.getEntryPoints()[1].getMetadata(),
                                         [](auto metadata) { metadata.initCommands(0); });
       },
       "tile 1 has metadata for 0 commands, not its 2"},
      {"unknown packing",
       [](auto p) { p.getAllocations().setEncoding(static_cast<wire::Blob::Encoding>(9)); },
       "the allocation message has unknown encoding 9"},
  };
  // The outline leaves the SRAM contents and the metadata packed; everything else it refuses alike.
  const std::set<std::string> past_the_outline = {"flipped raw blob byte",
                                                  "flipped zstd blob byte",
                                                  "wrong digest",
                                                  "short digest",
                                                  "unknown encoding",
                                                  "raw size smaller",
                                                  "zstd size smaller",
                                                  "zstd size larger",
                                                  "size far larger",
                                                  "size far larger than the header says",
                                                  "segment outside SRAM",
                                                  "overlapping segments",
                                                  "dangling blob reference",
                                                  "segment size differs from its blob",
                                                  "unused blob",
                                                  "metadata for fewer commands"};
  // Each case is checked against the full reader and against the outline reader, which leaves
  // blobs, segments and metadata packed and so accepts those cases.
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = edited(good, c.edit);
    EXPECT_EQ(read_error(bytes), c.message) << c.name;
    EXPECT_EQ(outline_error(bytes), past_the_outline.contains(c.name) ? "read without error" : c.message)
        << c.name;
  }
}

// An outline is the package without its SRAM images and programs, and what the programs add up to: the
// summary and the estimate of the whole package.
TEST(PackageRead, AnOutlineHoldsWhatTheProgramsAddUpTo) {
  const auto mlp = testing::mlp_package_inputs(small_mlp_config());
  ASSERT_TRUE(mlp.has_value()) << mlp.error();
  const Package whole = built(*mlp);
  const auto outline = read_package_outline(written(whole));
  ASSERT_TRUE(outline.has_value()) << outline.error();
  const Package& read = outline->package;
  EXPECT_FALSE(whole.tile_images.empty());
  EXPECT_TRUE(read.tile_images.empty());
  EXPECT_TRUE(read.programs.empty());
  // Apart from the SRAM images and programs, the outline's package equals the whole one field by
  // field.
  EXPECT_EQ(
      std::tie(read.tile_count, read.phase_count, read.bindings, read.host_pages, read.host_calls,
               read.configuration_writes, read.execution_profile, read.memory_profile, read.allocations),
      std::tie(whole.tile_count, whole.phase_count, whole.bindings, whole.host_pages, whole.host_calls,
               whole.configuration_writes, whole.execution_profile, whole.memory_profile, whole.allocations));
  // Kernel uses are counted by operation name, and computing tiles are collected from the whole
  // package's compute steps, to compare with the outline's summary.
  std::map<std::string, std::size_t> kernels;
  std::set<std::uint16_t> computing;
  for (const LoweredTileProgram& program : whole.programs)
    for (const LoweredTileStep& step : program.steps)
      if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) {
        ++kernels[compute->command->specialization().operation];
        computing.insert(program.tile);
      }
  // The outline's step count is checked against tile 0's program, the first in `programs`.
  EXPECT_EQ(outline->program_steps, whole.programs.front().steps.size());
  EXPECT_EQ(outline->kernels, kernels);
  EXPECT_EQ(outline->computing_tiles, computing);
  ASSERT_TRUE(outline->estimate.has_value());
  EXPECT_EQ(outline->estimate, run_time_estimate(whole));
}

// Programs repeat themselves from tile to tile and step to step: the package stores them compressed.
TEST(PackageWrite, ProgramsMetadataAndAllocationsAreCompressed) {
  const auto mlp = testing::mlp_package_inputs(small_mlp_config());
  ASSERT_TRUE(mlp.has_value()) << mlp.error();
  const kj::Array<capnp::word> words = message_words(written(built(*mlp)));
  capnp::FlatArrayMessageReader reader(words);
  const auto root = reader.getRoot<wire::Package>();
  std::uint64_t unpacked = 0;
  std::uint64_t stored = 0;
  // Adds each packed message's declared unpacked size and the size of the bytes actually stored.
  const auto add = [&](wire::Packed::Reader packed) {
    unpacked += packed.getSize();
    stored += packed.getData().size();
  };
  for (const auto entry_point : root.getEntryPoints()) {
    add(entry_point.getSteps());
    add(entry_point.getMetadata());
  }
  add(root.getAllocations());
  // Steps, metadata and allocations together must shrink more than fourfold.
  EXPECT_GT(unpacked, 4 * stored) << unpacked << " bytes stored in " << stored;
}

TEST(PackageRead, HoldsToTheCallersMemoryLimit) {
  const std::vector<std::uint8_t> bytes = two_blob_package();
  const std::string limit = "reading the package takes more than the memory limit of ";
  // The file itself, its 4224 blob bytes, then the SRAM images copied out of them.
  for (const auto& [memory_limit, what] : {std::pair{bytes.size() - 1, "the file"},
                                           {bytes.size() + 4223, "blob contents"},
                                           {bytes.size() + 4224 + 4096 + 127, "SRAM images"}}) {
    EXPECT_EQ(read_error(bytes, {.memory_limit = memory_limit}),
              limit + std::to_string(memory_limit) + " bytes (" + what + ")");
  }
  // Then tile 0's steps, unpacked.
  const kj::Array<capnp::word> words = message_words(bytes);
  capnp::FlatArrayMessageReader reader(words);
  const std::uint64_t steps = reader.getRoot<wire::Package>().getEntryPoints()[0].getSteps().getSize();
  // After the file, the blob contents and the 4224 bytes of SRAM images, one byte less than tile
  // 0's unpacked steps stops at that step message.
  const std::uint64_t memory_limit = bytes.size() + 4224 + 4224 + steps - 1;
  EXPECT_EQ(read_error(bytes, {.memory_limit = memory_limit}),
            limit + std::to_string(memory_limit) + " bytes (the step message of tile 0)");
}

// Whatever single byte of the message is damaged, and the file framed again with a fresh digest (as a faulty
// writer would), decoding ends in a value or an error, and a value is always a package that holds together.
TEST(PackageRead, DecodingSurvivesDamageToAnyByteOfTheMessage) {
  const std::vector<std::uint8_t> good = two_blob_package();
  const auto contents = detail::open_frame(good);
  ASSERT_TRUE(contents.has_value()) << contents.error();
  const std::vector<std::uint8_t> message(contents->begin(), contents->end());
  std::size_t read_back = 0;
  std::size_t malformed = 0;
  for (std::size_t position = 0; position < message.size(); ++position) {
    // Each message byte is damaged twice, by flipping its low bit and by inverting it, and the
    // file is framed again each time.
    for (const std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0xFF}}) {
      std::vector<std::uint8_t> bytes = message;
      bytes[position] ^= mask;
      const auto package = read_package(detail::frame(bytes));
      if (!package) {
        // Damage to the message's structure must be reported with this one message, not with an
        // internal Cap'n Proto error.
        malformed += package.error().message == "the package message does not follow the package schema";
        continue;
      }
      ++read_back;
      // Any value read back must hold together well enough for the writer to accept it.
      EXPECT_TRUE(write_package(*package).has_value()) << position;
    }
  }
  // Damage to profile numbers or padding goes unnoticed by the decoder (the digest is what catches it), and
  // damage to the message's pointers is told without Cap'n Proto's internals.
  EXPECT_GT(read_back, 0u);
  EXPECT_GT(malformed, 0u);
}

// ---------------------------------------------------------------------------------------------------------
// A package read back runs on the device model like the program it was built from

// `matrix` as the binding's host buffer: its blocks' bytes in placement order, stored in `format`.
std::vector<std::uint8_t> host_buffer(const Binding& binding, const model::HostMatrix& matrix,
                                      model::BlockFormat format, std::uint16_t tile_count) {
  // The matrix is placed into scratch SRAM in `format` by `write_blocks`; each block is then read
  // back and appended in placement order, rows * columns * element bytes at a time.
  model::BoardSram scratch(tile_count);
  EXPECT_TRUE(model::write_blocks(scratch, binding.blocks, matrix, format).has_value());
  std::vector<std::uint8_t> buffer;
  for (const compiler::BlockPlacement& block : binding.blocks) {
    std::vector<std::byte> bytes(std::size_t{block.rows} * block.columns *
                                 element_bytes(binding.element_type));
    EXPECT_TRUE(scratch.read(block.tile, block.address, bytes).has_value());
    for (const std::byte byte : bytes) buffer.push_back(static_cast<std::uint8_t>(byte));
  }
  return buffer;
}

// Loads `package` the way a host would (SRAM images, then every input's pages), runs its programs and
// collects every output's pages. The model walks the programs against the phases and allocations the
// package carries, nothing of the schedule it came from.
std::map<std::string, std::vector<std::uint8_t>> run_package(
    const Package& package, const std::map<std::string, std::vector<std::uint8_t>>& inputs) {
  // SRAM starts from the package's segments, which hold the weights, before any input page is
  // written.
  model::BoardSram sram(package.tile_count);
  for (const TileImage& image : package.tile_images)
    for (const Segment& segment : image.segments)
      EXPECT_TRUE(
          sram.write(image.tile, segment.address, std::as_bytes(std::span(segment.bytes))).has_value());
  const auto pages_of = [&](const HostCall& call) {
    return std::span(package.host_pages).subspan(call.first_page, call.page_count);
  };
  for (const HostCall& call : package.host_calls) {
    // Only to-device calls carry inputs; each page copies its slice of the binding's host buffer
    // to its tile and address.
    if (call.direction != HostDirection::ToDevice) continue;
    const std::vector<std::uint8_t>& buffer = inputs.at(package.bindings[call.binding].name);
    for (const HostPage& page : pages_of(call))
      EXPECT_TRUE(sram.write(page.tile, page.address,
                             std::as_bytes(std::span(buffer).subspan(page.host_offset, page.size)))
                      .has_value());
  }
  // The model runs the package's own programs against the schedule rebuilt from the package, so
  // nothing of the original plan is used.
  const auto report = model::run(sram, exchange::Topology::vrex(), schedule_of(package), package.programs);
  EXPECT_TRUE(report.has_value()) << report.error();
  std::map<std::string, std::vector<std::uint8_t>> outputs;
  for (const HostCall& call : package.host_calls) {
    if (call.direction != HostDirection::FromDevice) continue;
    std::vector<std::uint8_t>& buffer = outputs[package.bindings[call.binding].name];
    // The output buffer is sized to the whole binding before its pages fill their slices.
    buffer.resize(binding_bytes(package.bindings[call.binding]));
    for (const HostPage& page : pages_of(call))
      EXPECT_TRUE(sram.read(page.tile, page.address,
                            std::as_writable_bytes(std::span(buffer).subspan(page.host_offset, page.size)))
                      .has_value());
  }
  return outputs;
}

// Writes and reads the package of `inputs`, with `weights` as its weight buffers.
Package read_back(PackageInputs& inputs, std::map<std::string, std::vector<std::uint8_t>> weights) {
  // Replaces the scrambled weights with the caller's buffers, then builds, writes and reads the
  // package.
  inputs.weights = std::move(weights);
  auto read = read_package(written(built(inputs)));
  EXPECT_TRUE(read.has_value()) << read.error();
  return read ? std::move(*read) : Package{};
}

TEST(PackageOnTheModel, GemmReadBackGivesTheInMemoryOutputBitForBit) {
  // Run once for F16 and once for F32, each on 4 tiles with a 128 x 128 weight.
  for (const GemmDataType type : {GemmDataType{GemmDataType::F16{}}, GemmDataType{GemmDataType::F32{}}}) {
    BlockedGemmConfig config = small_gemm_config();
    config.inner_dimension = config.columns = 128;
    config.tile_count = 4;
    config.data_type = type;
    const auto plan = compiler::plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const model::GemmFormats formats = model::gemm_formats(type);
    // Operands are rounded to their storage formats first, so both paths start from the same
    // stored values.
    const model::HostMatrix left = model::stored(model::deterministic_matrix(24, 128, 1), formats.left);
    const model::HostMatrix right = model::stored(model::deterministic_matrix(128, 128, 2), formats.right);
    const auto in_memory = model::run_blocked_gemm(*plan, type, left, right, exchange::Topology::vrex());
    ASSERT_TRUE(in_memory.has_value()) << in_memory.error().to_string();

    PackageInputs inputs = gemm_inputs(config);
    const std::uint16_t tiles = config.tile_count;
    const Package package =
        read_back(inputs, {{"right", host_buffer(inputs.bindings[1], right, formats.right, tiles)}});
    const auto outputs =
        run_package(package, {{"left", host_buffer(inputs.bindings[0], left, formats.left, tiles)}});
    EXPECT_EQ(outputs.at("output"),
              host_buffer(inputs.bindings[2], in_memory->output, formats.output, tiles));
  }
}

TEST(PackageOnTheModel, MlpReadBackGivesTheInMemoryOutputBitForBit) {
  const BlockedMlpConfig config = small_mlp_config();
  auto mlp = testing::mlp_package_inputs(config);
  ASSERT_TRUE(mlp.has_value()) << mlp.error();
  const model::GemmFormats formats = model::gemm_formats(config.data_type);
  const std::uint16_t tiles = config.tile_count;

  // In memory: operands written straight into their blocks, the lowered programs run as they are.
  model::BoardSram sram(tiles);
  const model::HostMatrix input = model::stored(model::deterministic_matrix(24, 128, 7), formats.left);
  // The in-memory path writes the input and each layer's weight straight into SRAM blocks and
  // keeps each weight's host buffer for the package.
  ASSERT_TRUE(model::write_blocks(sram, mlp->bindings[0].blocks, input, formats.left).has_value());
  std::map<std::string, std::vector<std::uint8_t>> weights;
  for (std::size_t layer = 0; layer < config.layers; ++layer) {
    const Binding& binding = mlp->bindings[1 + layer];
    model::HostMatrix weight = model::deterministic_matrix(128, 128, 8 + static_cast<std::uint32_t>(layer));
    for (float& value : weight.values) value *= 0.25f;
    weight = model::stored(weight, formats.right);
    ASSERT_TRUE(model::write_blocks(sram, binding.blocks, weight, formats.right).has_value());
    weights[binding.name] = host_buffer(binding, weight, formats.right, tiles);
  }
  // The lowered programs run on the operands written into SRAM directly.
  ASSERT_TRUE(model::run(sram, exchange::Topology::vrex(), mlp->schedule, mlp->programs).has_value());
  const Binding& output = mlp->bindings.back();
  // The in-memory output is read from the output binding's blocks as a 24 x 128 matrix.
  const auto in_memory = model::read_blocks(sram, output.blocks, 24, 128, formats.left);
  ASSERT_TRUE(in_memory.has_value());

  const Package package = read_back(*mlp, weights);
  const auto outputs =
      run_package(package, {{"input", host_buffer(mlp->bindings[0], input, formats.left, tiles)}});
  // The package path, weights through segments and input through host pages, must give the same
  // output bytes.
  EXPECT_EQ(outputs.at("output"), host_buffer(output, *in_memory, formats.left, tiles));
}

}  // namespace
}  // namespace yoru::package
