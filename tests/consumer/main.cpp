// Compiles the default encoder layer and lowers it for the board through the installed package, with a
// log sink counting the records, and has the package reader refuse bytes that are no package and the
// runner an empty package: every library of the package is reached through its installed headers.
#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>
#include <yoru/compiler.hpp>
#include <yoru/exchange.hpp>
#include <yoru/log/log.hpp>
#include <yoru/package.hpp>
#include <yoru/runner.hpp>

int main() {
  const auto sink = std::make_shared<yoru::log::CaptureSink>();
  const yoru::log::ScopedSink scope(sink, yoru::log::Level::Info);
  const auto graph = yoru::compiler::encoder_graph(yoru::compiler::EncoderConfig{});
  if (!graph) return std::cerr << graph.error().to_string() << "\n", 1;
  const auto schedule = yoru::compiler::compile(*graph, yoru::compiler::CompilerOptions{});
  if (!schedule) return std::cerr << schedule.error().to_string() << "\n", 1;
  const auto programs = schedule->lower_tile_programs(yoru::exchange::Topology::vrex());
  if (!programs) return std::cerr << programs.error().to_string() << "\n", 1;
  if (programs->size() != schedule->tile_count || sink->records().empty())
    return std::cerr << "unexpected result\n", 1;
  const std::vector<std::uint8_t> not_a_package(16, 0xff);
  const auto read = yoru::package::read_package(not_a_package);
  if (read || read.error().message.empty()) return std::cerr << "a package read from junk\n", 1;
  const auto ran = yoru::runner::run_package(yoru::package::Package{}, {});
  if (ran || ran.error().message.empty()) return std::cerr << "an empty package ran\n", 1;
  std::cout << "consumer: " << schedule->phases.size() << " phases, " << programs->size()
            << " tile programs, " << sink->records().size() << " log records\n";
}
