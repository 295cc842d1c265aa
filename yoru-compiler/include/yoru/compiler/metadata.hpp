#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <ostream>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yoru::compiler {

/// A range of key/value pairs whose parts read as text, like a map of strings.
template <typename Entries>
concept TextEntries = std::ranges::input_range<Entries> &&
    requires(std::ranges::range_reference_t<Entries> entry) {
  { entry.first } -> std::convertible_to<std::string_view>;
  { entry.second } -> std::convertible_to<std::string_view>;
};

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
    // Entries are decoded values, not references into the block: a forward iterator by the ranges' rules
    // and an input iterator by the older ones.
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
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
  /// The entries of a map or any range of key/value texts, first of equal keys counting.
  template <TextEntries Entries>
  Metadata(const Entries& entries) {
    std::vector<value_type> views;
    for (const auto& [key, value] : entries) views.emplace_back(key, value);
    assign(std::move(views));
  }
  Metadata(const Metadata& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) block_->references.fetch_add(1, std::memory_order_relaxed);
  }
  Metadata(Metadata&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Metadata& operator=(Metadata other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~Metadata() { release(); }

  std::size_t size() const { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const { return block_ == nullptr; }
  const_iterator begin() const { return const_iterator(bytes().data()); }
  const_iterator end() const { return const_iterator(bytes().data() + bytes().size()); }

  /// The entry under `key`, or `end()`.
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  /// The value under `key`; throws std::out_of_range when there is none, as a map's `at` does.
  std::string_view at(std::string_view key) const;

  /// Puts `value` under `key`, replacing any value there.
  void set(std::string_view key, std::string_view value) { set({{key, value}}); }
  /// Puts every entry of `entries` in place, replacing the values under their keys.
  void set(std::initializer_list<value_type> entries);

  /// The bytes of the block holding the entries, which copies share; 0 when empty.
  std::size_t block_bytes() const { return block_ == nullptr ? 0 : sizeof(Block) + block_->length; }

  /// An ordered map holding copies of the entries.
  operator std::map<std::string, std::string>() const { return {begin(), end()}; }

  /// Entries are stored one way only, so equal bytes mean equal entries.
  friend bool operator==(const Metadata& a, const Metadata& b) { return a.bytes() == b.bytes(); }

 private:
  // The head of a block: how many metadata share it, its entry count and the length of the entries that
  // follow it. A pointer to one costs a command less than a shared pointer with two counts beside it.
  struct Block {
    mutable std::atomic<std::uint32_t> references;
    std::uint32_t size;
    std::size_t length;
  };

  std::string_view bytes() const {
    if (block_ == nullptr) return {};
    return {reinterpret_cast<const char*>(block_ + 1), block_->length};
  }
  void release() noexcept;
  // Sorts `entries` by key, keeps the first of equal keys and encodes them into a new block.
  void assign(std::vector<value_type> entries);
  // Replaces the block with one holding `size` entries stored as `encoded`.
  void adopt(std::string_view encoded, std::size_t size);

  const Block* block_ = nullptr;
};

/// Writes the entries in key order: {"label": "x", "wave": "0"}.
std::ostream& operator<<(std::ostream& out, const Metadata& metadata);

}  // namespace yoru::compiler
