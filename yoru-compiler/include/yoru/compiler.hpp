#pragma once

// The whole public API of the compiler library.
#include "yoru/compiler/compile.hpp"
#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/error.hpp"
#include "yoru/compiler/gemm.hpp"
#include "yoru/compiler/graph.hpp"
#include "yoru/compiler/kernels.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/mlp/mlp.hpp"
#include "yoru/compiler/policy.hpp"
#include "yoru/compiler/rowwise/row_shard.hpp"
#include "yoru/compiler/schedule.hpp"
