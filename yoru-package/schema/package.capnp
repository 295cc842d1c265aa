# The application package: a compiled program as one Cap'n Proto message that a loader can check
# field by field before anything reaches a device.
@0xead4809b7dce809d;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("yoru::package::wire");

struct Package {
  header @0 :Header;
  # Distinct byte strings, each stored once; segments name them by index.
  blobs @1 :List(Blob);
  # Per tile with initial SRAM contents, ascending by tile.
  tileImages @2 :List(TileImage);
  bindings @3 :List(Binding);
  hostPages @4 :List(HostPage);
  hostCalls @5 :List(HostCall);
  # Distinct kernel variants; compute steps name them by index.
  kernels @6 :List(KernelKey);
  # Distinct exchange programs as fabric instruction words; exchange steps name them by index.
  exchangeRows @7 :List(List(UInt32));
  # One per tile, in tile order.
  entryPoints @8 :List(EntryPoint);
  configurationWrites @9 :List(ConfigurationWrite);
  # One per phase, in phase order.
  executionProfile @10 :List(PhaseProfile);
  memoryProfile @11 :MemoryProfile;
  # Every reservation of tile SRAM, in the schedule's order, as an Allocations message: a run sizes kernel
  # operands from them.
  allocations @12 :Packed;
}

# A message of its own, zstd-compressed where that is smaller. The file's digest already covers it, so it
# carries none; a reader unpacks it only when it needs what it holds.
struct Packed {
  encoding @0 :Blob.Encoding;
  # Unpacked size in bytes, a whole number of 8-byte words.
  size @1 :UInt64;
  data @2 :Data;
}

struct Header {
  formatVersion @0 :UInt32;
  tileCount @1 :UInt16;
  phaseCount @2 :UInt64;
  # The sum of every blob's uncompressed size: what a reader may have to allocate for them.
  blobBytes @3 :UInt64;
}

struct Blob {
  # SHA-256 of the uncompressed bytes.
  digest @0 :Data;
  encoding @1 :Encoding;
  # Uncompressed size in bytes.
  size @2 :UInt32;
  data @3 :Data;

  enum Encoding {
    raw @0;
    zstd @1;
  }
}

struct TileImage {
  tile @0 :UInt16;
  # Ascending by address, never overlapping.
  segments @1 :List(Segment);
}

struct Segment {
  address @0 :UInt32;
  size @1 :UInt32;
  blob @2 :UInt32;
}

enum BindingRole {
  input @0;
  output @1;
  weight @2;
}

enum ElementType {
  f32 @0;
  f16 @1;
  f8 @2;
}

struct Binding {
  name @0 :Text;
  role @1 :BindingRole;
  elementType @2 :ElementType;
  shape @3 :List(UInt32);
  # The kernel library's name for the element order inside each block.
  elementOrder @4 :Text;
  blocks @5 :List(BlockPlacement);
  # Consecutive FP16 rows per tile, after the blocks in the host buffer.
  rowShards @6 :List(RowShardPlacement);
}

struct BlockPlacement {
  tensor @0 :UInt64;
  tile @1 :UInt16;
  address @2 :UInt32;
  blockRow @3 :UInt16;
  blockColumn @4 :UInt16;
  rowStart @5 :UInt16;
  rows @6 :UInt16;
  columnStart @7 :UInt16;
  columns @8 :UInt16;
}

struct RowShardPlacement {
  tensor @0 :UInt64;
  tile @1 :UInt16;
  address @2 :UInt32;
  rowStart @3 :UInt16;
  rows @4 :UInt16;
  columns @5 :UInt16;
}

struct HostPage {
  tile @0 :UInt16;
  address @1 :UInt32;
  size @2 :UInt32;
  # Where the page's bytes sit in the binding's host buffer.
  hostOffset @3 :UInt64;
}

enum HostDirection {
  toDevice @0;
  fromDevice @1;
}

struct HostCall {
  direction @0 :HostDirection;
  binding @1 :UInt32;
  # The call runs before this phase; the phase count means after the last one.
  phase @2 :UInt64;
  firstPage @3 :UInt32;
  pageCount @4 :UInt32;
}

struct KernelKey {
  operation @0 :Text;
  shape @1 :List(UInt64);
  workerCount @2 :UInt8;
  role @3 :Text;
  alignment @4 :UInt32;
}

struct MetadataEntry {
  key @0 :Text;
  value @1 :Text;
}

struct ComputeCommand {
  op @0 :UInt64;
  phase @1 :UInt64;
  output @2 :UInt64;
  inputs @3 :List(UInt64);
  outputAddress @4 :UInt32;
  inputAddresses @5 :List(UInt32);
  arguments @6 :List(UInt32);
  kernel @7 :UInt32;
}

# One compute command's metadata, ascending by key.
struct CommandMetadata {
  entries @0 :List(MetadataEntry);
}

struct Step {
  union {
    exchange :group {
      phase @0 :UInt64;
      epoch @1 :UInt64;
      row @2 :UInt32;
    }
    compute @3 :ComputeCommand;
    idle :group {
      op @4 :UInt64;
      phase @5 :UInt64;
    }
  }
}

struct EntryPoint {
  tile @0 :UInt16;
  # A TileSteps message.
  steps @1 :Packed;
  # A TileMetadata message: what a summary or an estimate does not need, kept apart so that it stays packed.
  metadata @2 :Packed;
}

struct TileSteps {
  steps @0 :List(Step);
}

struct TileMetadata {
  # One per compute step, in step order.
  commands @0 :List(CommandMetadata);
}

struct ConfigurationWrite {
  tile @0 :UInt16;
  register @1 :UInt32;
  value @2 :UInt32;
}

enum PhaseKind {
  exchange @0;
  compute @1;
}

struct PhaseProfile {
  kind @0 :PhaseKind;
  estimatedCycles @1 :UInt64;
  wordsMoved @2 :UInt64;
  busiestTileWords @3 :UInt64;
  busyTiles @4 :UInt32;
}

struct TilePeak {
  tile @0 :UInt16;
  peakBytes @1 :UInt64;
}

struct MemoryProfile {
  # Ascending by tile, tiles with allocations only.
  tilePeaks @0 :List(TilePeak);
  # One per phase: bytes live on all tiles together.
  phaseLiveBytes @1 :List(UInt64);
}

struct Allocations {
  allocations @0 :List(Allocation);
}

struct Allocation {
  tensor @0 :UInt64;
  tile @1 :UInt16;
  address @2 :UInt32;
  size @3 :UInt32;
  # Live for phases [liveFrom, liveUntil); the largest UInt64 keeps it live to the end.
  liveFrom @4 :UInt64;
  liveUntil @5 :UInt64;
  kind :union {
    home @6 :Void;
    # The home storage of this tensor, reused in place.
    homeAliasOf @7 :UInt64;
    # A receive buffer during this exchange phase.
    exchangeStagingPhase @8 :UInt64;
  }
}
