#pragma once

// The whole public API of the compiler library.
#include "yoru/compiler/error.hpp"
#include "yoru/compiler/gemm.hpp"
#include "yoru/compiler/graph.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/mlp/mlp.hpp"
#include "yoru/compiler/schedule.hpp"
