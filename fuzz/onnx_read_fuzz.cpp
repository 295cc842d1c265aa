// The ONNX readers on arbitrary bytes: a model is refused with a message or recognised as a stack whose
// every parameter has its shape's length; a tensor is refused with a message or, if float, written back and
// read again as an equal tensor.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "yoru/onnx/onnx.hpp"

#define ONNX_FUZZ_CHECK(condition, what)                                     \
  do {                                                                       \
    if (!(condition)) {                                                      \
      std::fprintf(stderr, "check failed: %s\n", std::string(what).c_str()); \
      std::abort();                                                          \
    }                                                                        \
  } while (false)

namespace {

void check_model(const yoru::onnx::EncoderDescription& model) {
  const std::size_t h = model.hidden, f = model.feed_forward;
  ONNX_FUZZ_CHECK(!model.layers.empty() && model.heads > 0 && h % model.heads == 0,
                  "a stack without its sizes");
  for (const auto& layer : model.layers) {
    for (const auto* matrix : {&layer.wq, &layer.wk, &layer.wv, &layer.wo})
      ONNX_FUZZ_CHECK(matrix->values.size() == h * h, "an attention matrix of another size");
    ONNX_FUZZ_CHECK(layer.w1.values.size() == h * f && layer.w2.values.size() == f * h,
                    "a feed-forward matrix of another size");
    ONNX_FUZZ_CHECK(layer.b1.values.size() == f, "a feed-forward bias of another size");
    for (const auto* row : {&layer.bq, &layer.bk, &layer.bv, &layer.bo, &layer.b2, &layer.norm1_scale,
                            &layer.norm1_bias, &layer.norm2_scale, &layer.norm2_bias})
      ONNX_FUZZ_CHECK(row->values.size() == h, "a row of another size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(data, size);
  if (const auto model = yoru::onnx::read_encoder(bytes))
    check_model(*model);
  else
    ONNX_FUZZ_CHECK(!model.error().message.empty(), "a refusal without a message");
  const auto tensor = yoru::onnx::read_tensor(bytes);
  if (!tensor) {
    ONNX_FUZZ_CHECK(!tensor.error().message.empty(), "a refusal without a message");
    return 0;
  }
  if (tensor->type != yoru::onnx::ElementType::float32) return 0;
  const auto written = yoru::onnx::write_tensor(*tensor);
  ONNX_FUZZ_CHECK(written.has_value(), written.error().message);
  const auto again = yoru::onnx::read_tensor(*written);
  ONNX_FUZZ_CHECK(again.has_value(), again.error().message);
  // Compared bit for bit: a NaN read from the bytes must come back as the same NaN.
  ONNX_FUZZ_CHECK(
      again->name == tensor->name && again->shape == tensor->shape &&
          std::equal(again->values.begin(), again->values.end(), tensor->values.begin(), tensor->values.end(),
                     [](float a, float b) {
                       return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
                     }),
      "a tensor written back reads unequal");
  return 0;
}
