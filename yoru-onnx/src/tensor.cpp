/*
 * Decodes ONNX tensor values, from raw little-endian bytes or from the typed repeated fields, into
 * plain vectors and checks them against the element count of the shape. It also reads and writes
 * whole tensor files. element_count guards every path: decode, read_tensor and write_tensor each
 * call it before trusting a shape. read_tensor parses the bytes and returns a tensor that is not
 * float32 with only its name and shape set and type `other`; float32 tensors are decoded through
 * tensor_floats. The path overloads only wrap file I/O around the byte forms.
 */
#include "tensor.hpp"

#include <onnx/onnx_pb.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace yoru::onnx {
namespace {

// The element count rounds up, so memcpy never writes past the buffer. For example, 6 raw bytes
// read as float give 2 elements, and the last 2 bytes of the second are zero from the vector's
// value initialization.
template <typename T>
std::vector<T> from_raw(const std::string& raw) {
  // memcpy takes the bytes in host order, so a big-endian build is refused at compile time;
  // nothing swaps them.
  static_assert(std::endian::native == std::endian::little, "ONNX raw data is little-endian");
  // A length that is no whole number of elements keeps a partial one, which the count check then refuses.
  std::vector<T> values((raw.size() + sizeof(T) - 1) / sizeof(T));
  // With empty raw data, data() may be null, and memcpy from or to null is undefined even for zero
  // bytes.
  if (!raw.empty()) std::memcpy(values.data(), raw.data(), raw.size());
  return values;
}

}  // namespace

// The running product is capped at 2^40: if count ≤ floor(2^40 / dim), then count × dim ≤ 2^40, so
// size_t never overflows. For example, dims {2^20, 2^20, 2} reach 2^40 after two dimensions, and
// the third is refused because 2^40 > 2^39. An empty shape gives 1. After a zero dimension the
// count stays 0.
std::optional<std::size_t> element_count(std::span<const std::int64_t> dims) {
  std::size_t count = 1;
  for (const std::int64_t dim : dims) {
    if (dim < 0) return std::nullopt;
    if (dim != 0 && count > (std::size_t{1} << 40) / static_cast<std::size_t>(dim)) return std::nullopt;
    count *= static_cast<std::size_t>(dim);
  }
  return count;
}

namespace {

// Converts each stored element to Number as it is appended. The element count is taken first, so a
// bad shape or external data is refused before any value is read.
template <typename Number>
Result<std::vector<Number>> decode(const ::onnx::TensorProto& tensor) {
  const auto count = element_count(tensor.dims());
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(ImportError{"tensor '" + tensor.name() + "' " + why});
  };
  if (!count) return refuse("has an invalid shape");
  if (tensor.data_location() == ::onnx::TensorProto::EXTERNAL)
    return refuse("keeps its data outside the file");
  std::vector<Number> values;
  // When raw_data is present it is the only source, and the typed fields are ignored.
  const bool raw = tensor.has_raw_data();
  switch (tensor.data_type()) {
    case ::onnx::TensorProto::FLOAT:
      if (raw)
        std::ranges::copy(from_raw<float>(tensor.raw_data()), std::back_inserter(values));
      else
        std::ranges::copy(tensor.float_data(), std::back_inserter(values));
      break;
    case ::onnx::TensorProto::INT64:
      if (raw)
        std::ranges::copy(from_raw<std::int64_t>(tensor.raw_data()), std::back_inserter(values));
      else
        std::ranges::copy(tensor.int64_data(), std::back_inserter(values));
      break;
    case ::onnx::TensorProto::INT32:
      if (raw)
        std::ranges::copy(from_raw<std::int32_t>(tensor.raw_data()), std::back_inserter(values));
      else
        std::ranges::copy(tensor.int32_data(), std::back_inserter(values));
      break;
    default:
      return refuse("has an element type other than float32, int64 or int32");
  }
  // This one check catches a partial trailing element from raw data as well as a typed field whose
  // length disagrees with the dimensions.
  if (values.size() != *count)
    return refuse("holds " + std::to_string(values.size()) + " values for its shape");
  return values;
}

}  // namespace

// Float32, int64 and int32 tensors all come back as doubles.
Result<std::vector<double>> tensor_numbers(const ::onnx::TensorProto& tensor) {
  return decode<double>(tensor);
}

// The type is checked first, so decode<float> is never asked to narrow int64 or int32 values into
// floats.
Result<std::vector<float>> tensor_floats(const ::onnx::TensorProto& tensor) {
  if (tensor.data_type() != ::onnx::TensorProto::FLOAT)
    return std::unexpected(ImportError{"tensor '" + tensor.name() + "' is not float32"});
  return decode<float>(tensor);
}

// An empty file gives an empty vector, not an error. Only a stream left bad by the read counts as
// a read failure.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(ImportError{"cannot open " + file.string()});
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(ImportError{"cannot read " + file.string()});
  return bytes;
}

Result<Tensor> read_tensor(std::span<const std::uint8_t> bytes) {
  ::onnx::TensorProto proto;
  // ParseFromArray takes an int length, so larger inputs are refused before the cast could wrap.
  if (bytes.size() > std::numeric_limits<int>::max() ||
      !proto.ParseFromArray(bytes.data(), int(bytes.size())))
    return std::unexpected(ImportError{"not an ONNX tensor"});
  Tensor tensor{.name = proto.name(), .shape = {proto.dims().begin(), proto.dims().end()}};
  if (!element_count(tensor.shape))
    return std::unexpected(ImportError{"tensor '" + proto.name() + "' has an invalid shape"});
  // Other element types keep their name and shape but carry no values.
  if (proto.data_type() != ::onnx::TensorProto::FLOAT) {
    tensor.type = ElementType::other;
    return tensor;
  }
  auto values = tensor_floats(proto);
  if (!values) return std::unexpected(values.error());
  tensor.values = std::move(*values);
  return tensor;
}

Result<Tensor> read_tensor(const std::filesystem::path& file) {
  const auto bytes = read_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  return read_tensor(*bytes);
}

// The type, the shape and the value count must agree before anything is serialized. The values go
// out as raw bytes in host order, the order from_raw assumes when reading.
Result<std::vector<std::uint8_t>> write_tensor(const Tensor& tensor) {
  const auto count = element_count(tensor.shape);
  if (tensor.type != ElementType::float32 || !count || *count != tensor.values.size())
    return std::unexpected(ImportError{"tensor '" + tensor.name + "' is not a float32 tensor of its shape"});
  ::onnx::TensorProto proto;
  proto.set_name(tensor.name);
  proto.set_data_type(::onnx::TensorProto::FLOAT);
  for (const std::int64_t dim : tensor.shape) proto.add_dims(dim);
  proto.set_raw_data(
      std::string(reinterpret_cast<const char*>(tensor.values.data()), tensor.values.size() * sizeof(float)));
  std::vector<std::uint8_t> bytes(proto.ByteSizeLong());
  if (!proto.SerializeToArray(bytes.data(), int(bytes.size())))
    return std::unexpected(ImportError{"tensor '" + tensor.name + "' is too large to write"});
  return bytes;
}

// The byte form is built before the file is opened, so a tensor it refuses leaves any existing
// file untouched.
Result<void> write_tensor(const Tensor& tensor, const std::filesystem::path& file) {
  auto bytes = write_tensor(tensor);
  if (!bytes) return std::unexpected(bytes.error());
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
  // Covers both a failed open and a failed write.
  if (!out) return std::unexpected(ImportError{"cannot write " + file.string()});
  return {};
}

}  // namespace yoru::onnx
