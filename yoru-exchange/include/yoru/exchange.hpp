#pragma once

// The whole public API of the fabric-encoding library.
#include "yoru/exchange/error.hpp"
#include "yoru/exchange/instructions.hpp"
#include "yoru/exchange/program.hpp"
#include "yoru/exchange/topology.hpp"
