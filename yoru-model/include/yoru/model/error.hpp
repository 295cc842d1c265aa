#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <variant>

namespace yoru::model {

/// Why the device model could not run a program, or refused a host request.
struct ModelError {
  /// A fabric word that does not do what its epoch needs: `word` is the index of the instruction in the
  /// tile's program for the epoch, `cycle` the cycle of the epoch at which the fault shows.
  struct Fabric {
    std::uint16_t tile = 0;
    std::size_t phase = 0;
    std::uint64_t cycle = 0;
    std::size_t word = 0;
    std::string text;
    bool operator==(const Fabric&) const = default;
  };
  /// A kernel invocation that cannot run or that reaches outside its buffers.
  struct Kernel {
    std::uint16_t tile = 0;
    std::size_t phase = 0;
    std::string operation;
    std::string text;
    bool operator==(const Kernel&) const = default;
  };
  /// Programs that do not fit the schedule or the board, or a host request the board cannot serve.
  struct Program {
    std::string text;
    bool operator==(const Program&) const = default;
  };

  std::variant<Fabric, Kernel, Program> value;

  ModelError(Fabric fault) : value(std::move(fault)) {}
  ModelError(Kernel fault) : value(std::move(fault)) {}
  ModelError(Program fault) : value(std::move(fault)) {}

  static ModelError program(std::string text) { return Program{std::move(text)}; }

  /// The display text, for example "tile 3, phase 0, cycle 186, word 2: receive window gets no data".
  std::string to_string() const;

  bool operator==(const ModelError&) const = default;
};

/// Debug form: the alternative's name and its fields.
std::ostream& operator<<(std::ostream& out, const ModelError& error);

/// Either what the model produced or why it stopped.
template <typename T>
using Result = std::expected<T, ModelError>;

}  // namespace yoru::model
