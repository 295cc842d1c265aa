#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yoru::compiler {

/// A kernel command's annotation: text values under distinct text keys, read like an ordered map.
///
/// Board-scale schedules hold hundreds of thousands of commands, so the entries live in one immutable
/// block of length-prefixed texts that copies share; a change builds a new block. Entries are read as
/// pairs of views into that block, valid while some metadata holds it.
class Metadata {
 public:
  using key_type = std::string_view;
  using mapped_type = std::string_view;
  using value_type = std::pair<std::string_view, std::string_view>;

  /// Walks the entries in key order, decoding each as it is read.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Metadata::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;

    /// Lets `find(key)->second` read like a map's iterator.
    struct Arrow {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    value_type operator*() const;
    Arrow operator->() const { return {**this}; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class Metadata;
    explicit const_iterator(const char* at) : at_(at) {}
    const char* at_ = nullptr;
  };
  using iterator = const_iterator;

  Metadata() = default;
  /// The given entries; of entries with equal keys the first counts, as in a map built from them.
  Metadata(std::initializer_list<value_type> entries);
  /// The entries of a map or any range of key/value pairs, first of equal keys counting.
  template <std::ranges::input_range Entries>
  requires(!std::same_as<std::remove_cvref_t<Entries>, Metadata>) &&
      std::convertible_to<decltype(std::declval<std::ranges::range_reference_t<Entries>>().first),
                          std::string_view>&& std::
          convertible_to<decltype(std::declval<std::ranges::range_reference_t<Entries>>().second),
                         std::string_view> Metadata(const Entries& entries) {
    std::vector<value_type> views;
    for (const auto& [key, value] : entries) views.emplace_back(key, value);
    assign(std::move(views));
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(bytes_.get()); }
  const_iterator end() const { return const_iterator(bytes_.get() + length_); }

  /// The entry under `key`, or `end()`.
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  /// The value under `key`; throws std::out_of_range when there is none, as a map's `at` does.
  std::string_view at(std::string_view key) const;

  /// Puts `value` under `key`, replacing any value there.
  void set(std::string_view key, std::string_view value) { set({{key, value}}); }
  /// Puts every entry of `entries` in place, replacing the values under their keys.
  void set(std::initializer_list<value_type> entries);

  /// An ordered map holding copies of the entries.
  operator std::map<std::string, std::string>() const { return {begin(), end()}; }

  friend bool operator==(const Metadata& a, const Metadata& b) {
    return a.size_ == b.size_ &&
           std::string_view(a.bytes_.get(), a.length_) == std::string_view(b.bytes_.get(), b.length_);
  }

 private:
  // Sorts `entries` by key, keeps the first of equal keys and encodes them into a new block.
  void assign(std::vector<value_type> entries);
  // Encodes entries sorted by key into a new block, keeping the first of equal keys.
  void encode(std::span<value_type> sorted);

  std::shared_ptr<const char[]> bytes_;
  std::size_t length_ = 0;
  std::size_t size_ = 0;
};

/// Writes the entries in key order: {"label": "x", "wave": "0"}.
std::ostream& operator<<(std::ostream& out, const Metadata& metadata);

}  // namespace yoru::compiler
