#pragma once

#include <cstdint>
#include <expected>
#include <ios>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "yoru/package/package.hpp"

namespace yoru::package::detail {

/// A failure whose message is `parts` written one after another.
template <typename... Parts>
std::unexpected<PackageError> fail(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return std::unexpected(PackageError{out.str()});
}

/// An SRAM address as written in messages: "0x58000".
struct Hex {
  std::uint64_t value = 0;
};

inline std::ostream& operator<<(std::ostream& out, Hex hex) {
  const std::ios_base::fmtflags flags = out.flags();
  out << "0x" << std::hex << hex.value;
  out.flags(flags);
  return out;
}

/// What reading may still unpack before it exceeds the caller's memory limit.
class Budget {
 public:
  explicit Budget(std::uint64_t limit) : limit_(limit), remaining_(limit) {}

  /// Takes `bytes` from the budget, or fails naming `what` wanted them.
  Result<void> charge(std::uint64_t bytes, std::string_view what) {
    if (bytes > remaining_)
      return fail("reading the package takes more than the memory limit of ", limit_, " bytes (", what, ")");
    remaining_ -= bytes;
    return {};
  }

 private:
  std::uint64_t limit_;
  std::uint64_t remaining_;
};

/// One block or row shard of a binding: where it lies and which part of the tensor it holds.
struct Region {
  compiler::TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t row_start = 0;
  std::uint32_t rows = 0;
  std::uint32_t column_start = 0;
  std::uint32_t columns = 0;
  /// rows × columns elements.
  std::uint64_t bytes = 0;
};

/// The binding's blocks, then its row shards, in host buffer order.
std::vector<Region> binding_regions(const Binding& binding);

/// Checks every binding of `package` against its tile count, tile SRAM and the allocations of its tensors.
Result<void> validate_bindings(const Package& package);

/// Checks everything `validate_package` does but the programs.
Result<void> validate_outline(const Package& package);

/// True when [address, address + size) lies inside a tile's SRAM.
inline bool inside_sram(std::uint32_t address, std::uint64_t size) {
  return std::uint64_t{address} + size <= TILE_SRAM_LIMIT;
}

}  // namespace yoru::package::detail
