#pragma once

// Structured log facility: the libraries write records (level, target, message, ordered named fields);
// the host decides where they go by installing a sink. Without a sink, or below the sink's level, a
// record is dropped before its fields are built.

#include <concepts>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yoru::log {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  /// The value of the first field called `name`, or nullptr when the record has none.
  const std::string* field(std::string_view name) const;
};

/// Receives every record at or above the level it was installed with. Called from the thread that
/// logs; implementations that are shared between threads guard their own state.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

/// Installs `sink` for every target, passing records whose level is `max_level` or more severe.
void install_sink(std::shared_ptr<Sink> sink, Level max_level);
/// Removes the installed sink; records are dropped from then on.
void remove_sink();
/// True when a record of `level` would reach a sink.
bool enabled(Level level);

/// Writes text pieces (anything with a stream operator) one after another into one string.
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

/// A named field whose value is the streamed text of `value`.
template <typename Value>
Field field(std::string name, const Value& value) {
  return Field{std::move(name), concat(value)};
}

void write(Record record);

/// Writes a record when `level` is enabled; `build_fields` (returning std::vector<Field>) runs only then.
template <typename BuildFields>
requires std::invocable<BuildFields&>
void emit(Level level, std::string_view target, std::string_view message, BuildFields&& build_fields) {
  if (!enabled(level)) return;
  write(Record{level, std::string(target), std::string(message), build_fields()});
}

/// A sink that keeps every record it receives, for tests and tools that inspect what was logged.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  /// The records with this message, in the order they were written.
  std::vector<Record> with_message(std::string_view message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

/// Installs a sink for the lifetime of the guard and removes it afterwards.
class ScopedSink {
 public:
  ScopedSink(std::shared_ptr<Sink> sink, Level max_level) { install_sink(std::move(sink), max_level); }
  ~ScopedSink() { remove_sink(); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;
};

}  // namespace yoru::log
