#pragma once

// Running a planned blocked GEMM on the model, and the host reference it is held against.

#include <cstdint>

#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/exchange/topology.hpp"
#include "yoru/model/error.hpp"
#include "yoru/model/formats.hpp"
#include "yoru/model/run.hpp"

namespace yoru::model {

/// What a GEMM run on the model gave.
struct GemmRun {
  HostMatrix output;
  RunReport report;
};

/// Lowers `plan` for `topology`, writes `left` and `right` into their blocks on a fresh board in the
/// formats of `data_type`, runs the programs and reads the output back. Fails when the matrices do not
/// match the plan's blocks, when lowering fails (as a `Program` error carrying its text) or on any fault.
Result<GemmRun> run_blocked_gemm(const compiler::BlockedGemmPlan& plan,
                                 const compiler::GemmDataType& data_type, const HostMatrix& left,
                                 const HostMatrix& right, const exchange::Topology& topology);

/// left × right on the host, summed in double precision. Precondition: left.columns == right.rows.
HostMatrix host_product(const HostMatrix& left, const HostMatrix& right);

/// The matrix as stored in `format`: every element rounded to the element type and read back.
HostMatrix stored(const HostMatrix& matrix, BlockFormat format);

/// The largest absolute difference divided by the largest magnitude of `reference` (0 when both are all
/// zero); infinity when the shapes differ or either holds a NaN or an infinity.
double relative_error(const HostMatrix& result, const HostMatrix& reference);

/// A rows × columns matrix of values in [-1, 1] that depends only on its arguments.
HostMatrix deterministic_matrix(std::size_t rows, std::size_t columns, std::uint32_t seed);

}  // namespace yoru::model
