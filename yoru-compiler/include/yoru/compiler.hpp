#pragma once

// The whole public API of the compiler library.
#include "yoru/compiler/error.hpp"
