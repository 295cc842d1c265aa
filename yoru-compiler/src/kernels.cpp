/*
 * Lists each distinct specialization key used by compute-phase kernel commands, in schedule order
 * and with first occurrences kept; exchange phases contribute nothing.
 */
#include "yoru/compiler/kernels.hpp"

#include <algorithm>

namespace yoru::compiler {

std::vector<SpecializationKey> kernel_variants(const Schedule& schedule) {
  std::vector<SpecializationKey> variants;
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<Phase::Compute>(&phase.value);
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands)
      if (std::ranges::find(variants, command.specialization) == variants.end())
        variants.push_back(command.specialization);
  }
  return variants;
}

}  // namespace yoru::compiler
