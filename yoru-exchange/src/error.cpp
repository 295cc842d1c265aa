/*
 * Turns an ExchangeError into text in two forms: to_string gives the sentence meant for users, and
 * operator<< gives the debug form that names the alternative. Both dispatch over the variant with
 * std::visit and an Overloaded set of lambdas, one per alternative, so an alternative added to the
 * variant without a matching lambda here stops the build.
 */
#include "yoru/exchange/error.hpp"

#include <iomanip>
#include <sstream>

namespace yoru::exchange {
namespace {

// Merges every lambda's call operator into one overload set, so std::visit calls the lambda whose
// parameter matches the alternative held.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string ExchangeError::to_string() const {
  std::ostringstream out;
  std::visit(
      Overloaded{
          [&](const Tile& e) { out << "logical tile " << e.tile << " is out of range"; },
          [&](const DuplicateTile&) { out << "exchange endpoints must be distinct"; },
          [&](const Count& e) {
            // The upper bound is printed from MAX_TRANSFER_WORDS, so the text always agrees with
            // the check in validate_count.
            out << "exchange count " << e.count << " is outside 1..=" << MAX_TRANSFER_WORDS;
          },
          [&](const ReceiverSet&) { out << "invalid multicast receiver set"; },
          [&](const Schedule& e) { out << "exchange schedule is not encodable: " << e.text; },
          [&](const Address& e) { out << "tile address 0x" << std::hex << e.address << " is not encodable"; },
          [&](const HostPacket&) { out << "host exchange address or length is not encodable"; },
      },
      value);
  return out.str();
}

// Writes into the caller's stream with the caller's flags, so Address follows whatever number base
// is set there. std::quoted wraps Schedule text in quotes and escapes any quotes inside it.
std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
  std::visit(Overloaded{
                 [&](const ExchangeError::Tile& e) { out << "Tile(" << e.tile << ")"; },
                 [&](const ExchangeError::DuplicateTile&) { out << "DuplicateTile"; },
                 [&](const ExchangeError::Count& e) { out << "Count(" << e.count << ")"; },
                 [&](const ExchangeError::ReceiverSet&) { out << "ReceiverSet"; },
                 [&](const ExchangeError::Schedule& e) { out << "Schedule(" << std::quoted(e.text) << ")"; },
                 [&](const ExchangeError::Address& e) { out << "Address(" << e.address << ")"; },
                 [&](const ExchangeError::HostPacket&) { out << "HostPacket"; },
             },
             error.value);
  return out;
}

}  // namespace yoru::exchange
