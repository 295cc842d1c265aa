#pragma once

// The shared plan checks as GoogleTest expectations, for the planner tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan_invariants.hpp"

namespace yoru::compiler::testing {

// No two allocations on a tile hold bytes in common at a common phase, and every operand resolves.
inline void expect_sound(const Schedule& schedule) {
  const std::vector<std::string> conflicts = storage_conflicts(schedule);
  EXPECT_TRUE(conflicts.empty()) << conflicts.size() << " conflicts, first: " << conflicts.front();
  const std::vector<std::string> unresolved = unresolved_operands(schedule);
  EXPECT_TRUE(unresolved.empty()) << unresolved.size() << " unresolved, first: " << unresolved.front();
}

// The schedule lowers for the VREX board to one program per tile.
inline void expect_lowers(const Schedule& schedule) {
  const auto programs = lower_for_vrex(schedule);
  ASSERT_TRUE(programs.has_value()) << programs.error();
  EXPECT_EQ(programs->size(), schedule.tile_count);
}

inline void expect_sound_and_lowered(const Schedule& schedule) {
  expect_sound(schedule);
  expect_lowers(schedule);
}

}  // namespace yoru::compiler::testing
