#pragma once

#include <concepts>
#include <functional>
#include <ranges>
#include <type_traits>
#include <unordered_set>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/graph.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler::rowwise {

/// The tensors a lifetime edit names; duplicates collapse.
using TensorSet = std::unordered_set<TensorId>;

/// A sequence whose items, passed through `Projection`, are tensor ids: a list of ids, or a list of
/// placements projected onto their tensor.
template <typename Items, typename Projection>
concept TensorSequence =
    std::ranges::input_range<Items> && !std::same_as<std::remove_cvref_t<Items>, TensorSet> &&
    std::convertible_to<std::invoke_result_t<Projection&, std::ranges::range_reference_t<Items>>, TensorId>;

/// Ends the named tensors at the schedule's current phase count, together with every resident home
/// allocation lying wholly inside their released home storage (an alias), so later planners can reuse the
/// bytes. Finite lifetimes, home aliases and staging buffers are never changed. Fails with "cannot end
/// unknown tensor {tensor}" (nothing changed) when a tensor has no allocation, and with "tensor cannot end
/// before an alias becomes live" (earlier allocations already ended) when one would end before it starts.
Result<void> end_tensor_lifetimes(Schedule& schedule, const TensorSet& tensors);

/// Stretches every home allocation of the named tensors over the whole program. Fails, changing nothing,
/// with "cannot retain tensor {tensor}: tile {tile} holds tensor {other} in its storage at other phases"
/// when a stretched home would come to share bytes with an allocation it shares no phase with today (a
/// loaded tensor would be overwritten by an earlier user of its bytes). Fails with "cannot retain unknown
/// tensor {tensor}" when a tensor has no home allocation; the known ones are resident by then.
Result<void> make_tensors_resident(Schedule& schedule, const TensorSet& tensors);

/// `end_tensor_lifetimes` over any sequence, for example `end_tensor_lifetimes(schedule, plan.left,
/// &BlockPlacement::tensor)`.
template <std::ranges::input_range Items, typename Projection = std::identity>
requires TensorSequence<Items, Projection> Result<void> end_tensor_lifetimes(Schedule& schedule,
                                                                             Items&& items,
                                                                             Projection projection = {}) {
  TensorSet tensors;
  for (auto&& item : items) tensors.insert(std::invoke(projection, item));
  return end_tensor_lifetimes(schedule, tensors);
}

/// `make_tensors_resident` over any sequence, projected as for `end_tensor_lifetimes`.
template <std::ranges::input_range Items, typename Projection = std::identity>
requires TensorSequence<Items, Projection> Result<void> make_tensors_resident(Schedule& schedule,
                                                                              Items&& items,
                                                                              Projection projection = {}) {
  TensorSet tensors;
  for (auto&& item : items) tensors.insert(std::invoke(projection, item));
  return make_tensors_resident(schedule, tensors);
}

}  // namespace yoru::compiler::rowwise
