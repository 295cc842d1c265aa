#pragma once

// The whole public API of the fabric-encoding library.
#include "yoru/exchange/error.hpp"
