// Session runs over wrapped caller buffers, and the checked copies of their outputs.
#include "runtime/ort_tensors.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>

#include "protocol/finite_values.h"

namespace morvek {
namespace {

// Refusals made here use the runtime's own invalid-argument code, so callers see one error type
// for these and for the runtime's failures.
RuntimeError argument_error(const char* message) {
  return RuntimeError{ORT_INVALID_ARGUMENT, message};
}

// The product of non-negative dimensions, or nothing when a dimension is negative or the product
// does not fit.
std::optional<std::size_t> element_count(std::span<const std::int64_t> shape) {
  // Starting at 1 means an empty shape (a scalar) counts one element, and a zero dimension makes
  // the product 0. For example, {2, 3, 4} gives 24, while {-1, 3} gives nothing.
  std::size_t count = 1;
  for (std::int64_t dim : shape) {
    if (dim < 0) {
      return std::nullopt;
    }
    const auto d = static_cast<std::size_t>(dim);
    // Checked before multiplying, because count * d overflows exactly when count exceeds max / d.
    // A zero dimension skips the division, which would otherwise divide by zero.
    if (d != 0 && count > std::numeric_limits<std::size_t>::max() / d) {
      return std::nullopt;
    }
    count *= d;
  }
  return count;
}

// Float and int32 take four bytes; only kInt64 takes eight.
std::size_t element_size(TensorElement element) {
  return element == TensorElement::kInt64 ? 8 : 4;
}

// The switch has no default. kFloat and any value outside the enumerators end at the float return.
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

// Ranks beyond this are never expected of an output, so they are refused unread.
constexpr std::size_t kMaxRank = 8;

// What a tensor says of itself.
struct TensorShape {
  // Only the first `rank` entries of dims are meaningful. When rank exceeds kMaxRank, describe
  // leaves them all zero and matches refuses the tensor.
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::array<std::int64_t, kMaxRank> dims{};
  std::size_t rank = 0;
  std::size_t count = 0;
};

// Each query runs only when the one before succeeded, and the first failure is returned. The
// type-and-shape info is released by its handle on every path.
RuntimeResult<TensorShape> describe(const OrtApi& api, OrtValue* tensor) {
  auto info = make_handle<OrtTypeShapeHandle, OrtTensorTypeAndShapeInfo>(
      api, [&](OrtTensorTypeAndShapeInfo** out) { return api.GetTensorTypeAndShape(tensor, out); });
  if (!info) {
    return common::fail(std::move(info.error()));
  }
  TensorShape shape;
  auto status = take_status(api, api.GetTensorElementType(info->get(), &shape.type));
  if (status) {
    status = take_status(api, api.GetDimensionsCount(info->get(), &shape.rank));
  }
  // GetDimensions is skipped for a larger rank because dims has room for only kMaxRank entries.
  // The shape is still returned, so that matches refuses it as a mismatch rather than as an error.
  if (status && shape.rank <= kMaxRank) {
    status = take_status(api, api.GetDimensions(info->get(), shape.dims.data(), shape.rank));
  }
  if (status) {
    // The count comes from the runtime rather than from dims, and matches checks it against the
    // expected product as well.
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
  // The type is accepted when it equals any listed type; an empty list accepts nothing.
  bool type_ok = false;
  for (ONNXTensorElementDataType type : types) {
    type_ok = type_ok || shape.type == type;
  }
  const std::optional<std::size_t> expected_count = element_count(expected_shape);
  // A negative or overflowing expected shape leaves expected_count empty and refuses the tensor.
  // The rank check precedes std::equal, so dims is never read past kMaxRank. The four-iterator
  // std::equal also requires the rank to equal the expected length.
  return type_ok && expected_count && shape.count == *expected_count && shape.rank <= kMaxRank &&
         std::equal(shape.dims.begin(), shape.dims.begin() + shape.rank, expected_shape.begin(),
                    expected_shape.end());
}

// The pointer is into the tensor's own storage and stays valid only while the tensor lives.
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
  // One empty handle per name, filled by the overload below. On failure the vector is dropped and
  // any outputs it received are released.
  std::vector<OrtValueHandle> outputs(output_names.size());
  auto run = run_ort_session(api, session, inputs, output_names, outputs);
  if (!run) {
    return common::fail(std::move(run.error()));
  }
  return outputs;
}

RuntimeResult<void> run_ort_session(const OrtApi& api, OrtSession* session,
                                    std::span<const TensorInput> inputs,
                                    std::span<const char* const> output_names,
                                    std::span<OrtValueHandle> outputs) {
  // The limits match the fixed arrays below. Checking before anything is created means a refusal
  // leaves `outputs` untouched.
  if (inputs.size() > kMaxRunInputs || output_names.size() > kMaxRunOutputs ||
      outputs.size() != output_names.size()) {
    return common::fail(argument_error("too many inputs or outputs"));
  }
  auto memory = make_handle<OrtMemoryInfoHandle, OrtMemoryInfo>(api, [&](OrtMemoryInfo** out) {
    return api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, out);
  });
  if (!memory) {
    return common::fail(std::move(memory.error()));
  }

  // The wrapped inputs are released with `wrapped`, also when the run fails.
  std::array<OrtValueHandle, kMaxRunInputs> wrapped;
  // Fixed arrays keep this overload from allocating. Only the first inputs.size() entries are
  // filled and passed to Run.
  std::array<const char*, kMaxRunInputs> input_names{};
  std::array<const OrtValue*, kMaxRunInputs> input_values{};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const TensorInput& input = inputs[i];
    const std::optional<std::size_t> count = element_count(input.shape);
    const std::size_t size = element_size(input.element);
    // The byte length count * size must also fit. For example, float shape {4, 160} gives 640
    // elements and 2560 bytes.
    if (!count || *count > std::numeric_limits<std::size_t>::max() / size) {
      return common::fail(argument_error("input shape out of range"));
    }
    // The runtime's signature takes a writable pointer; an input tensor is only ever read.
    void* data = const_cast<void*>(input.data);
    // The tensor points into the caller's buffer without a copy, so that buffer must stay valid
    // until Run returns.
    auto value = make_handle<OrtValueHandle, OrtValue>(api, [&](OrtValue** out) {
      return api.CreateTensorWithDataAsOrtValue(memory->get(), data, *count * size,
                                                input.shape.data(), input.shape.size(),
                                                onnx_type(input.element), out);
    });
    if (!value) {
      return common::fail(std::move(value.error()));
    }
    input_names[i] = input.name;
    input_values[i] = value->get();
    // If a later input fails, the early return releases every value already moved into `wrapped`.
    wrapped[i] = std::move(*value);
  }

  // Zero-initialized, so a slot the run did not fill becomes an empty handle below.
  std::array<OrtValue*, kMaxRunOutputs> raw_outputs{};
  OrtStatus* run = api.Run(session, nullptr, input_names.data(), input_values.data(), inputs.size(),
                           output_names.data(), output_names.size(), raw_outputs.data());
  // Whatever the run left behind is owned from here, on success and on failure alike.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Assigning into a slot releases whatever it held before the run.
    outputs[i] = OrtValueHandle(&api, raw_outputs[i]);
  }
  return take_status(api, run);
}

RuntimeResult<bool> read_float_tensor(const OrtApi& api, OrtValue* tensor,
                                      std::span<const std::int64_t> expected_shape,
                                      std::vector<float>& out) {
  // A failed query is an error, but a tensor of the wrong type or shape is a plain false.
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
  // Checked where the runtime left them, so that a refusal leaves `out` alone.
  const float* values = static_cast<const float*>(*data);
  // A rejected element refuses the whole tensor, before anything is copied.
  if (!all_finite(std::span(values, shape->count))) {
    return false;
  }
  // assign keeps out's storage when its capacity suffices, so a repeating caller does not
  // reallocate.
  out.assign(values, values + shape->count);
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
  // Only int32 or int64 reach here, since matches accepted no other type. The int32 values are
  // widened by assign's element conversion, and no finiteness check applies to integers.
  if (shape->type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
    const auto* wide = static_cast<const std::int64_t*>(*data);
    out.assign(wide, wide + shape->count);
  } else {
    const auto* narrow = static_cast<const std::int32_t*>(*data);
    out.assign(narrow, narrow + shape->count);
  }
  return true;
}

}  // namespace morvek
