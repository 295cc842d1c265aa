// The package reader on arbitrary bytes. The input is taken as a package's contents (its Cap'n Proto
// message) and framed with the file header and its own SHA-256 digest, as a writer would, so that the
// fuzzer reaches the decoder rather than the digest; the input is also read as it is, a whole file, which
// the header checks must refuse or accept without harm. Either read fails with a PackageError with a
// message, or returns a package that passes validate_package, writes back, and reads back from what it
// wrote as an equal package that writes the same bytes again. Its outline is read too.

#include <span>
#include <vector>

#include "frame.hpp"
#include "fuzz_input.hpp"
#include "yoru/package/package.hpp"

using yoru::fuzz::failed;

namespace {

// Enough for small packages; a larger claimed size must be refused, not unpacked.
const yoru::package::ReadOptions OPTIONS{.memory_limit = std::uint64_t{1} << 22};

// The outline decodes less than the whole read but checks everything it decodes alike: it accepts whatever
// the whole read accepts, with the whole package's estimate.
void check_outline(std::span<const std::uint8_t> file,
                   const yoru::package::Result<yoru::package::Package>& package) {
  const auto outline = yoru::package::read_package_outline(file, OPTIONS);
  if (failed(outline)) {
    FUZZ_CHECK(!package.has_value(), "the outline refuses a package: " + outline.error().to_string());
    return;
  }
  if (package.has_value())
    FUZZ_CHECK(outline->estimate == yoru::package::run_time_estimate(*package),
               "the outline estimates otherwise than the whole package");
}

void check(std::span<const std::uint8_t> file) {
  const auto package = yoru::package::read_package(file, OPTIONS);
  check_outline(file, package);
  if (failed(package)) return;
  const auto valid = yoru::package::validate_package(*package);
  FUZZ_CHECK(valid.has_value(), valid.error().to_string());
  const auto written = yoru::package::write_package(*package);
  FUZZ_CHECK(written.has_value(), written.error().to_string());
  const auto again = yoru::package::read_package(*written, OPTIONS);
  FUZZ_CHECK(again.has_value(), again.error().to_string());
  FUZZ_CHECK(*again == *package, "a written package reads back unequal");
  FUZZ_CHECK(yoru::package::write_package(*again) == written, "writing an equal package gives other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check(input);
  check(yoru::package::detail::frame(input));
  return 0;
}
