#include "yoru/compiler/metadata.hpp"

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <span>
#include <stdexcept>

#include "detail.hpp"

namespace yoru::compiler {
namespace {

// Texts are stored as a length in seven-bit groups, low group first, then the bytes: most keys and values
// are short, so a length costs one byte.
constexpr std::size_t length_bytes(std::size_t length) {
  std::size_t bytes = 1;
  for (; length >= 0x80; length >>= 7) ++bytes;
  return bytes;
}

char* write_text(char* out, std::string_view text) {
  std::size_t length = text.size();
  for (; length >= 0x80; length >>= 7) *out++ = static_cast<char>((length & 0x7F) | 0x80);
  *out++ = static_cast<char>(length);
  return std::ranges::copy(text, out).out;
}

// Reads the text at `at` and moves `at` past it. Blocks are only ever written by `write_text`.
std::string_view read_text(const char*& at) {
  std::size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<std::uint8_t>(*at++);
    length |= std::size_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) break;
  }
  const std::string_view text(at, length);
  at += length;
  return text;
}

// Orders `entries` by key, keeping entries with equal keys in their order. Sorted input, the common case,
// costs one comparison per entry and nothing is allocated.
void sort_by_key(std::span<Metadata::value_type> entries) {
  for (auto entry = entries.begin(); entry != entries.end(); ++entry)
    std::rotate(
        std::ranges::upper_bound(entries.begin(), entry, entry->first, {}, &Metadata::value_type::first),
        entry, entry + 1);
}

}  // namespace

Metadata::value_type Metadata::const_iterator::operator*() const {
  const char* at = at_;
  std::string_view key = read_text(at);
  return {key, read_text(at)};
}

Metadata::const_iterator& Metadata::const_iterator::operator++() {
  read_text(at_);
  read_text(at_);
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
  std::vector<value_type> added(entries);
  sort_by_key(added);
  // On equal keys a merge takes the first range's entry first, so the new values win.
  std::vector<value_type> merged;
  merged.reserve(added.size() + size_);
  std::ranges::merge(added, *this, std::back_inserter(merged), {}, &value_type::first, &value_type::first);
  // The views point into the current block, which must outlive the encoding of the new one.
  const std::shared_ptr<const char[]> held = bytes_;
  encode(merged);
}

void Metadata::assign(std::vector<value_type> entries) {
  sort_by_key(entries);
  encode(entries);
}

void Metadata::encode(std::span<value_type> sorted) {
  const std::span<const value_type> entries(sorted.begin(),
                                            std::ranges::unique(sorted, {}, &value_type::first).begin());
  std::size_t length = 0;
  for (const auto& [key, value] : entries)
    length += length_bytes(key.size()) + key.size() + length_bytes(value.size()) + value.size();
  std::shared_ptr<char[]> bytes;
  if (length != 0) {
    bytes = std::make_shared_for_overwrite<char[]>(length);
    char* out = bytes.get();
    for (const auto& [key, value] : entries) out = write_text(write_text(out, key), value);
  }
  bytes_ = std::move(bytes);
  length_ = length;
  size_ = entries.size();
}

std::ostream& operator<<(std::ostream& out, const Metadata& metadata) {
  return detail::write_joined(out, '{', metadata, '}', [](std::ostream& o, const auto& entry) {
    o << std::quoted(entry.first) << ": " << std::quoted(entry.second);
  });
}

}  // namespace yoru::compiler
