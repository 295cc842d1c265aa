#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "yoru/compiler/rowwise/row_shard.hpp"

namespace yoru::compiler::rowwise {
namespace {

TEST(RowShardPlacement, ComparesEveryFieldAndPrintsThemInOrder) {
  const RowShardPlacement shard{
      .tensor = TensorId{3}, .address = 0xa0000, .tile = 2, .row_start = 12, .rows = 9, .columns = 16};
  EXPECT_EQ(RowShardPlacement{shard}, shard);
  // Changing any one field breaks equality.
  const auto changed = [&](auto field, auto value) {
    RowShardPlacement copy = shard;
    copy.*field = value;
    return copy;
  };
  for (const RowShardPlacement& other :
       {changed(&RowShardPlacement::tensor, TensorId{4}), changed(&RowShardPlacement::address, 0xa0008u),
        changed(&RowShardPlacement::tile, std::uint16_t{3}),
        changed(&RowShardPlacement::row_start, std::uint16_t{0}),
        changed(&RowShardPlacement::rows, std::uint16_t{8}),
        changed(&RowShardPlacement::columns, std::uint16_t{32})})
    EXPECT_NE(other, shard) << other;

  std::ostringstream out;
  out << shard;
  EXPECT_EQ(out.str(),
            "RowShardPlacement { tensor: TensorId(3), address: 655360, tile: 2, row_start: 12, rows: 9, "
            "columns: 16 }");
}

}  // namespace
}  // namespace yoru::compiler::rowwise
