/*
 * Keeps one process-wide sink under a mutex and copies its level into an atomic, so enabled()
 * costs one load and never locks. write() copies the shared pointer under the lock and calls the
 * sink after releasing it. A sink replaced or removed meanwhile stays alive until its call
 * returns, and a sink that logs from inside write() does not wait on the lock it was fetched
 * under. CaptureSink guards its own list with a second mutex.
 */
#include "yoru/log/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>

namespace yoru::log {
namespace {

// Most verbose level that reaches the sink; -1 while no sink is installed. Read without the lock so that
// disabled records cost one atomic load.
std::atomic<int> g_max_level{-1};
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;

}  // namespace

std::string_view level_name(Level level) {
  static constexpr std::array<std::string_view, 5> names{"error", "warn", "info", "debug", "trace"};
  // The enum's values 0 to 4 index the names in declaration order.
  return names[static_cast<std::size_t>(level)];
}

const std::string* Record::field(std::string_view name) const {
  const auto found = std::ranges::find(fields, name, &Field::name);
  return found == fields.end() ? nullptr : &found->value;
}

void install_sink(std::shared_ptr<Sink> sink, Level max_level) {
  const std::lock_guard lock(g_sink_mutex);
  const bool present = sink != nullptr;
  g_sink = std::move(sink);
  // A null sink stores -1, below every level's value, so enabled() turns false for all levels.
  g_max_level.store(present ? static_cast<int>(max_level) : -1);
}

void remove_sink() {
  install_sink(nullptr, Level::Error);
}

bool enabled(Level level) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void write(Record record) {
  std::shared_ptr<Sink> sink;
  {
    const std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  // The level is tested again because the sink may have been swapped, with another level, after
  // emit's test.
  if (sink && enabled(record.level)) sink->write(record);
}

void CaptureSink::write(const Record& record) {
  const std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  const std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Record> CaptureSink::with_message(std::string_view message) const {
  std::vector<Record> matching;
  const std::lock_guard lock(mutex_);
  std::ranges::copy_if(records_, std::back_inserter(matching),
                       [&](const Record& record) { return record.message == message; });
  return matching;
}

}  // namespace yoru::log
