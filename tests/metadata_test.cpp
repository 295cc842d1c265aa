/*
 * Checks that Metadata reads as a sorted map of byte strings, with a std::map built from the same
 * entries as the reference. Lookup, conversion, equality and printing are compared across empty
 * input, duplicate keys, embedded NUL bytes, high bytes and long entries. set is checked to
 * overwrite existing keys, add new ones and leave earlier copies unchanged.
 */
#include "yoru/compiler/metadata.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace yoru::compiler {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A map built from the same entries is the reference: same order, same winner among equal keys.
TEST(Metadata, ReadsLikeAMapOfTheSameEntries) {
  // The length-3 constructor keeps the NUL and the 'y' after it, so code that cut keys or values
  // at the first NUL would fail the size and lookup checks.
  const std::string nul("k\0y", 3);
  const std::vector<Entries> cases{
      {},
      {{"wave", "0"}, {"label", "x"}, {"bytes", "8192"}},
      {{"label", "first"}, {"label", "second"}, {"a", "1"}},
      {{"", ""}, {nul, nul}, {"k", "v"}},
      // Bytes past 0x7F order after plain letters, as in a map of strings.
      {{"\xC3\xA9t\xC3\xA9", "1"}, {"z", "2"}, {"\x7F", "3"}},
      // Lengths that take two and three bytes to write.
      {{std::string(200, 'k'), std::string(127, 'v')}, {"b", std::string(20000, 'w')}, {"c", ""}},
  };
  for (const Entries& entries : cases) {
    // std::map's range constructor keeps the first of equal keys, so in the label case "first" is
    // the expected winner.
    const std::map<std::string, std::string> expected(entries.begin(), entries.end());
    const Metadata metadata(entries);
    ASSERT_EQ(metadata.size(), expected.size());
    EXPECT_EQ(metadata.empty(), expected.empty());
    // Converting to std::map compares the whole contents in one step, which also catches extra
    // entries that the per-key loop never visits.
    const std::map<std::string, std::string> copied = metadata;
    EXPECT_EQ(copied, expected);
    for (const auto& [key, value] : expected) {
      EXPECT_EQ(metadata.at(key), value);
      ASSERT_NE(metadata.find(key), metadata.end());
      EXPECT_EQ(metadata.find(key)->first, key);
    }
    EXPECT_FALSE(metadata.contains("missing"));
    EXPECT_EQ(metadata.find("missing"), metadata.end());
    // As with std::map::at, a missing key must throw rather than yield an empty value.
    EXPECT_THROW(static_cast<void>(metadata.at("missing")), std::out_of_range);
  }
}

TEST(Metadata, BraceListsKeepTheFirstOfEqualKeysAndCompareByContent) {
  const Metadata metadata{{"wave", "0"}, {"label", "x"}, {"wave", "1"}};
  EXPECT_EQ(metadata, (Metadata{{"label", "x"}, {"wave", "0"}}));
  EXPECT_EQ(metadata, (std::map<std::string, std::string>{{"label", "x"}, {"wave", "0"}}));
  EXPECT_NE(metadata, (Metadata{{"label", "x"}, {"wave", "1"}}));
  EXPECT_NE(metadata, (Metadata{{"label", "x"}}));
  EXPECT_NE(metadata, Metadata{});
  EXPECT_EQ(Metadata{}, Metadata(std::map<std::string, std::string>{}));
}

TEST(Metadata, SetReplacesOrAddsWithoutTouchingCopies) {
  Metadata metadata{{"label", "GEMM"}, {"wave", "0"}};
  const Metadata copy = metadata;
  // The argument list is built before set runs, so at("label") still reads GEMM; one call both
  // replaces label and adds layer.
  metadata.set({{"layer", "3"}, {"label", "MLP layer 3: " + std::string(metadata.at("label"))}});
  EXPECT_EQ(metadata, (Metadata{{"label", "MLP layer 3: GEMM"}, {"layer", "3"}, {"wave", "0"}}));
  EXPECT_EQ(copy, (Metadata{{"label", "GEMM"}, {"wave", "0"}}));
  metadata.set("a", "1");
  metadata.set("wave", "");
  EXPECT_EQ(metadata, (Metadata{{"a", "1"}, {"label", "MLP layer 3: GEMM"}, {"layer", "3"}, {"wave", ""}}));
  Metadata empty;
  // Equal keys inside one set list follow the construction rule: the first is kept.
  empty.set({{"k", "first"}, {"k", "second"}});
  EXPECT_EQ(empty, (Metadata{{"k", "first"}}));
}

TEST(Metadata, PrintsQuotedEntriesInKeyOrder) {
  std::ostringstream out;
  // An empty Metadata prints as {}, and embedded quotes are backslash-escaped.
  out << Metadata{{"wave", "0"}, {"label", "say \"hi\""}} << ' ' << Metadata{};
  EXPECT_EQ(out.str(), R"({"label": "say \"hi\"", "wave": "0"} {})");
}

}  // namespace
}  // namespace yoru::compiler
