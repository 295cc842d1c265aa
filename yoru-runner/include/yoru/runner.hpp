#pragma once

// The whole public API of the package runner.
#include "yoru/runner/runner.hpp"
