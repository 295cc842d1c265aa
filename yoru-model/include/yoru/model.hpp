#pragma once

// The whole public API of the device model.
#include "yoru/model/encoder.hpp"
#include "yoru/model/error.hpp"
#include "yoru/model/fabric.hpp"
#include "yoru/model/formats.hpp"
#include "yoru/model/gemm.hpp"
#include "yoru/model/kernels.hpp"
#include "yoru/model/run.hpp"
#include "yoru/model/sram.hpp"
