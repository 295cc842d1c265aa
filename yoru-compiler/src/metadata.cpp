#include "yoru/compiler/metadata.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iomanip>
#include <iterator>
#include <new>
#include <span>
#include <stdexcept>

#include "detail.hpp"

namespace yoru::compiler {
namespace {

// Keys the planners put on nearly every command, stored as their place in this list instead of in full;
// sorted for a binary search. Any other key is stored as written.
constexpr std::array<std::string_view, 24> COMMON_KEYS{"batch",
                                                       "block_dimension",
                                                       "bytes",
                                                       "causal",
                                                       "column_start",
                                                       "columns",
                                                       "f143_scale",
                                                       "head",
                                                       "head_dimension",
                                                       "inner_block",
                                                       "inner_block_dimension",
                                                       "key_row_start",
                                                       "key_rows",
                                                       "label",
                                                       "layer",
                                                       "output_block_column",
                                                       "output_block_row",
                                                       "output_bytes",
                                                       "query_row_start",
                                                       "query_rows",
                                                       "row_start",
                                                       "rows",
                                                       "sequence_length",
                                                       "wave"};
static_assert(std::ranges::is_sorted(COMMON_KEYS) &&
              std::ranges::adjacent_find(COMMON_KEYS) == COMMON_KEYS.end());

// A number is stored in seven-bit groups, low group first: below 128 it costs one byte.
std::size_t read_number(const char*& at) {
  std::size_t number = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<std::uint8_t>(*at++);
    number |= std::size_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) return number;
  }
}

// A key is one number: twice a common key's place plus one, or twice its length followed by its bytes.
// A value is its length followed by its bytes.
std::size_t key_number(std::string_view key) {
  const auto common = std::ranges::lower_bound(COMMON_KEYS, key);
  if (common != COMMON_KEYS.end() && *common == key)
    return 2 * static_cast<std::size_t>(common - COMMON_KEYS.begin()) + 1;
  return 2 * key.size();
}

void append_number(std::string& out, std::size_t number) {
  for (; number >= 0x80; number >>= 7) out.push_back(static_cast<char>((number & 0x7F) | 0x80));
  out.push_back(static_cast<char>(number));
}

void append_entry(std::string& out, std::string_view key, std::string_view value) {
  const std::size_t number = key_number(key);
  append_number(out, number);
  if (number % 2 == 0) out.append(key);
  append_number(out, value.size());
  out.append(value);
}

std::string_view read_bytes(const char*& at, std::size_t length) {
  const std::string_view bytes(at, length);
  at += length;
  return bytes;
}

// Reads the entry at `at` and moves `at` past it. Blocks are only ever written by `append_entry`.
Metadata::value_type read_entry(const char*& at) {
  const std::size_t number = read_number(at);
  const std::string_view key = number % 2 == 1 ? COMMON_KEYS[number / 2] : read_bytes(at, number / 2);
  return {key, read_bytes(at, read_number(at))};
}

// Orders `entries` by key, keeping entries with equal keys in their order. Sorted input, the common case,
// costs one comparison per entry and nothing is allocated.
void sort_by_key(std::span<Metadata::value_type> entries) {
  for (auto entry = entries.begin(); entry != entries.end(); ++entry)
    std::rotate(
        std::ranges::upper_bound(entries.begin(), entry, entry->first, {}, &Metadata::value_type::first),
        entry, entry + 1);
}

bool strictly_ordered(std::span<const Metadata::value_type> entries) {
  return std::ranges::adjacent_find(entries, std::ranges::greater_equal{}, &Metadata::value_type::first) ==
         entries.end();
}

// Where a new block's entries are written before being copied into it: one buffer per thread, so that
// annotating hundreds of thousands of commands allocates nothing but their blocks.
std::string& encoding_buffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

static_assert(std::forward_iterator<Metadata::const_iterator>);

Metadata::value_type Metadata::const_iterator::operator*() const {
  const char* at = at_;
  return read_entry(at);
}

Metadata::const_iterator& Metadata::const_iterator::operator++() {
  read_entry(at_);
  return *this;
}

Metadata::Metadata(std::initializer_list<value_type> entries) {
  assign(entries);
}

Metadata::const_iterator Metadata::find(std::string_view key) const {
  for (const_iterator entry = begin(); entry != end(); ++entry) {
    const std::string_view entry_key = (*entry).first;
    if (entry_key == key) return entry;
    if (entry_key > key) break;
  }
  return end();
}

std::string_view Metadata::at(std::string_view key) const {
  const const_iterator entry = find(key);
  if (entry == end()) throw std::out_of_range("metadata has no entry \"" + std::string(key) + "\"");
  return entry->second;
}

void Metadata::set(std::initializer_list<value_type> entries) {
  // Callers nearly always list their entries in key order without repeats; only other lists are copied.
  std::span<const value_type> added(entries.begin(), entries.size());
  std::vector<value_type> ordered;
  if (!strictly_ordered(added)) {
    ordered.assign(entries);
    sort_by_key(ordered);
    ordered.erase(std::ranges::unique(ordered, {}, &value_type::first).begin(), ordered.end());
    added = ordered;
  }
  // A kept entry's stored bytes are copied as they are; an added entry takes the place of one it replaces.
  std::string& encoded = encoding_buffer();
  auto next = added.begin();
  std::size_t size = added.size();
  const std::string_view stored = bytes();
  for (const char* at = stored.data(); at != stored.data() + stored.size();) {
    const char* start = at;
    const std::string_view key = read_entry(at).first;
    for (; next != added.end() && next->first < key; ++next) append_entry(encoded, next->first, next->second);
    if (next != added.end() && next->first == key) {
      append_entry(encoded, next->first, next->second);
      ++next;
    } else {
      encoded.append(start, at);
      ++size;
    }
  }
  for (; next != added.end(); ++next) append_entry(encoded, next->first, next->second);
  adopt(encoded, size);
}

void Metadata::assign(std::vector<value_type> entries) {
  sort_by_key(entries);
  const auto [last, end] = std::ranges::unique(entries, {}, &value_type::first);
  entries.erase(last, end);
  std::string& encoded = encoding_buffer();
  for (const auto& [key, value] : entries) append_entry(encoded, key, value);
  adopt(encoded, entries.size());
}

void Metadata::adopt(std::string_view encoded, std::size_t size) {
  const Block* block = nullptr;
  if (size != 0) {
    void* memory = ::operator new(sizeof(Block) + encoded.size());
    auto* created = new (memory) Block{{1}, static_cast<std::uint32_t>(size), encoded.size()};
    std::ranges::copy(encoded, reinterpret_cast<char*>(created + 1));
    block = created;
  }
  release();
  block_ = block;
}

void Metadata::release() noexcept {
  if (block_ == nullptr || block_->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block_->~Block();
  ::operator delete(const_cast<Block*>(block_));
}

std::ostream& operator<<(std::ostream& out, const Metadata& metadata) {
  return detail::write_joined(out, '{', metadata, '}', [](std::ostream& o, const auto& entry) {
    o << std::quoted(entry.first) << ": " << std::quoted(entry.second);
  });
}

}  // namespace yoru::compiler
