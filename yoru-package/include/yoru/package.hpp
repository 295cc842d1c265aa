#pragma once

// The whole public API of the package library.
#include "yoru/package/package.hpp"
