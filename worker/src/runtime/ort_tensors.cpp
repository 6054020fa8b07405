// Session runs over wrapped caller buffers, and the checked copies of their outputs.
#include "runtime/ort_tensors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>

namespace morvek {
namespace {

RuntimeError argument_error(const char* message) {
  return RuntimeError{ORT_INVALID_ARGUMENT, message};
}

// The product of non-negative dimensions, or nothing when a dimension is negative or the product
// does not fit.
std::optional<std::size_t> element_count(std::span<const std::int64_t> shape) {
  std::size_t count = 1;
  for (std::int64_t dim : shape) {
    if (dim < 0) {
      return std::nullopt;
    }
    const auto d = static_cast<std::size_t>(dim);
    if (d != 0 && count > std::numeric_limits<std::size_t>::max() / d) {
      return std::nullopt;
    }
    count *= d;
  }
  return count;
}

std::size_t element_size(TensorElement element) {
  return element == TensorElement::kInt64 ? 8 : 4;
}

ONNXTensorElementDataType onnx_type(TensorElement element) {
  switch (element) {
    case TensorElement::kInt32:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
    case TensorElement::kInt64:
      return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    case TensorElement::kFloat:
      break;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

// What a tensor says of itself.
struct TensorShape {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dims;
  std::size_t count = 0;
};

RuntimeResult<TensorShape> describe(const OrtApi& api, OrtValue* tensor) {
  auto info = make_handle<OrtTypeShapeHandle, OrtTensorTypeAndShapeInfo>(
      api, [&](OrtTensorTypeAndShapeInfo** out) { return api.GetTensorTypeAndShape(tensor, out); });
  if (!info) {
    return common::fail(std::move(info.error()));
  }
  TensorShape shape;
  std::size_t rank = 0;
  auto status = take_status(api, api.GetTensorElementType(info->get(), &shape.type));
  if (status) {
    status = take_status(api, api.GetDimensionsCount(info->get(), &rank));
  }
  if (status) {
    shape.dims.resize(rank);
    status = take_status(api, api.GetDimensions(info->get(), shape.dims.data(), rank));
  }
  if (status) {
    status = take_status(api, api.GetTensorShapeElementCount(info->get(), &shape.count));
  }
  if (!status) {
    return common::fail(std::move(status.error()));
  }
  return shape;
}

// Whether the tensor is of one of the accepted types and has exactly the expected shape.
bool matches(const TensorShape& shape, std::initializer_list<ONNXTensorElementDataType> types,
             std::span<const std::int64_t> expected_shape) {
  bool type_ok = false;
  for (ONNXTensorElementDataType type : types) {
    type_ok = type_ok || shape.type == type;
  }
  const std::optional<std::size_t> expected_count = element_count(expected_shape);
  return type_ok && expected_count && shape.count == *expected_count &&
         std::equal(shape.dims.begin(), shape.dims.end(), expected_shape.begin(),
                    expected_shape.end());
}

RuntimeResult<const void*> tensor_data(const OrtApi& api, OrtValue* tensor) {
  void* data = nullptr;
  if (auto status = take_status(api, api.GetTensorMutableData(tensor, &data)); !status) {
    return common::fail(std::move(status.error()));
  }
  return static_cast<const void*>(data);
}

}  // namespace

RuntimeResult<std::vector<OrtValueHandle>> run_ort_session(
    const OrtApi& api, OrtSession* session, std::span<const TensorInput> inputs,
    std::span<const char* const> output_names) {
  auto memory = make_handle<OrtMemoryInfoHandle, OrtMemoryInfo>(api, [&](OrtMemoryInfo** out) {
    return api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, out);
  });
  if (!memory) {
    return common::fail(std::move(memory.error()));
  }

  // The wrapped inputs are released with `wrapped`, also when the run fails.
  std::vector<OrtValueHandle> wrapped;
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_values;
  wrapped.reserve(inputs.size());
  for (const TensorInput& input : inputs) {
    const std::optional<std::size_t> count = element_count(input.shape);
    const std::size_t size = element_size(input.element);
    if (!count || *count > std::numeric_limits<std::size_t>::max() / size) {
      return common::fail(argument_error("input shape out of range"));
    }
    // The runtime's signature takes a writable pointer; an input tensor is only ever read.
    void* data = const_cast<void*>(input.data);
    auto value = make_handle<OrtValueHandle, OrtValue>(api, [&](OrtValue** out) {
      return api.CreateTensorWithDataAsOrtValue(memory->get(), data, *count * size,
                                                input.shape.data(), input.shape.size(),
                                                onnx_type(input.element), out);
    });
    if (!value) {
      return common::fail(std::move(value.error()));
    }
    input_names.push_back(input.name);
    input_values.push_back(value->get());
    wrapped.push_back(std::move(*value));
  }

  // Made before the run, so that taking ownership of its outputs cannot fail half-way.
  std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
  std::vector<OrtValueHandle> outputs;
  outputs.reserve(raw_outputs.size());
  OrtStatus* run =
      api.Run(session, nullptr, input_names.data(), input_values.data(), input_values.size(),
              output_names.data(), output_names.size(), raw_outputs.data());
  // Whatever the run left behind is owned from here, on success and on failure alike.
  for (OrtValue* value : raw_outputs) {
    outputs.emplace_back(&api, value);
  }
  auto status = take_status(api, run);
  if (!status) {
    return common::fail(std::move(status.error()));
  }
  return outputs;
}

RuntimeResult<bool> read_float_tensor(const OrtApi& api, OrtValue* tensor,
                                      std::span<const std::int64_t> expected_shape,
                                      std::vector<float>& out) {
  auto shape = describe(api, tensor);
  if (!shape) {
    return common::fail(std::move(shape.error()));
  }
  if (!matches(*shape, {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT}, expected_shape)) {
    return false;
  }
  auto data = tensor_data(api, tensor);
  if (!data) {
    return common::fail(std::move(data.error()));
  }
  std::vector<float> values(shape->count);
  if (!values.empty()) {
    std::memcpy(values.data(), *data, values.size() * sizeof(float));
  }
  for (float v : values) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  out = std::move(values);
  return true;
}

RuntimeResult<bool> read_index_tensor(const OrtApi& api, OrtValue* tensor,
                                      std::span<const std::int64_t> expected_shape,
                                      std::vector<std::int64_t>& out) {
  auto shape = describe(api, tensor);
  if (!shape) {
    return common::fail(std::move(shape.error()));
  }
  if (!matches(*shape, {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64},
               expected_shape)) {
    return false;
  }
  auto data = tensor_data(api, tensor);
  if (!data) {
    return common::fail(std::move(data.error()));
  }
  std::vector<std::int64_t> values(shape->count);
  if (shape->type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    if (!values.empty()) {
      std::memcpy(values.data(), *data, values.size() * sizeof(std::int64_t));
    }
  } else {
    const auto* narrow = static_cast<const std::int32_t*>(*data);
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = narrow[i];
    }
  }
  out = std::move(values);
  return true;
}

}  // namespace morvek
