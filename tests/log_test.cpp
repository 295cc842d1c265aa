/*
 * Tests the logging front end: emit does not call a record's field lambda when no sink is
 * installed or the installed sink's level excludes the record, and a ScopedSink installs a sink
 * with a threshold for its own scope only. A CaptureSink keeps delivered records, whose fields
 * keep the order given and hold their values as text.
 */
#include "yoru/log/log.hpp"

#include <gtest/gtest.h>

namespace yoru::log {
namespace {

TEST(Log, DropsRecordsWithoutBuildingFieldsWhenNoSinkOrLevelIsOff) {
  int builds = 0;
  const auto fields = [&] {
    ++builds;
    return std::vector<Field>{field("count", 1)};
  };
  // No sink is installed yet, so the record is dropped and the lambda is not run.
  emit(Level::Info, "yoru_compiler", "dropped", fields);

  auto sink = std::make_shared<CaptureSink>();
  {
    const ScopedSink guard(sink, Level::Info);
    emit(Level::Debug, "yoru_compiler", "too verbose", fields);
    EXPECT_EQ(builds, 0);
    EXPECT_FALSE(enabled(Level::Debug));
    EXPECT_TRUE(enabled(Level::Info));
  }
  emit(Level::Error, "yoru_compiler", "after removal", fields);
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(sink->records().empty());
}

TEST(Log, DeliversLevelTargetMessageAndOrderedFields) {
  auto sink = std::make_shared<CaptureSink>();
  const ScopedSink guard(sink, Level::Debug);
  emit(Level::Debug, "yoru_exchange", "assembled", [] {
    return std::vector<Field>{field("zeta", 7), field("alpha", "x"), field("ratio", 0.5)};
  });

  const std::vector<Record> records = sink->with_message("assembled");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Debug);
  EXPECT_EQ(records[0].target, "yoru_exchange");
  // Values are stored as text, 7 as "7" and 0.5 as "0.5", in the order given rather than sorted by
  // name.
  EXPECT_EQ(records[0].fields, (std::vector<Field>{{"zeta", "7"}, {"alpha", "x"}, {"ratio", "0.5"}}));
  ASSERT_NE(records[0].field("alpha"), nullptr);
  EXPECT_EQ(*records[0].field("alpha"), "x");
  EXPECT_EQ(records[0].field("missing"), nullptr);
}

}  // namespace
}  // namespace yoru::log
