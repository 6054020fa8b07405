// Running one runtime session over caller-owned buffers and reading its output tensors with their
// element type, exact shape and finiteness checked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/ort_runtime.h"

namespace morvek {

enum class TensorElement { kFloat, kInt32, kInt64 };

// One named input: the caller's buffer, wrapped without a copy and never written.
struct TensorInput {
  const char* name = nullptr;
  const void* data = nullptr;
  std::span<const std::int64_t> shape;
  TensorElement element = TensorElement::kFloat;
};

// The most inputs and outputs one run takes.
inline constexpr std::size_t kMaxRunInputs = 16;
inline constexpr std::size_t kMaxRunOutputs = 8;

// Runs `session` with the inputs and returns the outputs in the order of `output_names`; the
// caller owns them. A runtime failure (an unknown name, a wrong input type or shape, a failing
// node) comes back as its error.
RuntimeResult<std::vector<OrtValueHandle>> run_ort_session(
    const OrtApi& api, OrtSession* session, std::span<const TensorInput> inputs,
    std::span<const char* const> output_names);

// The same run, its outputs given to `outputs` (one slot per name, anything held before is
// released). Allocates nothing itself, so that the window stages can run without allocating.
RuntimeResult<void> run_ort_session(const OrtApi& api, OrtSession* session,
                                    std::span<const TensorInput> inputs,
                                    std::span<const char* const> output_names,
                                    std::span<OrtValueHandle> outputs);

// True when `tensor` holds 32-bit floats, its dimensions equal `expected_shape` exactly, its
// element count is their product and every element is finite; `out` then holds the elements in
// order (in its own storage when that is large enough). False leaves `out` as it was. An error
// while querying the tensor comes back as the error.
RuntimeResult<bool> read_float_tensor(const OrtApi& api, OrtValue* tensor,
                                      std::span<const std::int64_t> expected_shape,
                                      std::vector<float>& out);

// As read_float_tensor for token indices: int32 or int64 elements, widened to int64.
RuntimeResult<bool> read_index_tensor(const OrtApi& api, OrtValue* tensor,
                                      std::span<const std::int64_t> expected_shape,
                                      std::vector<std::int64_t>& out);

}  // namespace morvek
