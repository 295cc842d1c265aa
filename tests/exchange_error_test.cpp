/*
 * Checks each ExchangeError factory against two renderings. to_string gives the sentence meant for
 * users, and stream insertion gives the variant name with its payload. The test also pins
 * MAX_TRANSFER_WORDS, the top of the range that the Count message quotes.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "yoru/exchange/error.hpp"

namespace yoru::exchange {
namespace {

// Renders through operator<<, which is the form each case compares with its debug column.
std::string debug(const ExchangeError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

TEST(ExchangeError, DisplayAndDebugForms) {
  struct Case {
    ExchangeError error;
    std::string display;
    std::string debug;
  };
  // Address prints hex in the display form and decimal in the debug form: 0x4fffc is 327676.
  const Case cases[] = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("row overflow"), "exchange schedule is not encodable: row overflow",
       "Schedule(\"row overflow\")"},
      {ExchangeError::address(0x4fffc), "tile address 0x4fffc is not encodable", "Address(327676)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
  // Count(0) is reported against 1..=4148, so this constant and that message must change together.
  EXPECT_EQ(MAX_TRANSFER_WORDS, 4148u);
}

}  // namespace
}  // namespace yoru::exchange
