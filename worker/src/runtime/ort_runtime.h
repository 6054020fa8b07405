// ONNX Runtime as the worker reaches it: the library opened by full path at start, its C API table
// of one fixed version, owning handles for its objects and its failures as values.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace morvek {

// The API version the worker is written against; a library that cannot offer it is not used.
inline constexpr std::uint32_t kOrtApiVersion = 19;
inline constexpr std::string_view kOrtLibraryName = "libonnxruntime.so";

// Set in the process environment when the library is opened, to keep the runtime's telemetry off.
// With it on, the first environment starts an uploader thread that releasing every environment
// does not end: only the library's own teardown among the exit handlers stops it, and it races
// the handlers that run before (a use of freed memory at exit, a clean end turned into a crash).
// It would also keep a device identifier and an event store under the user's home folder and a
// log file per process in /tmp, and send the events away; the worker sends nothing anywhere.
inline constexpr const char* kOrtTelemetrySwitch = "ORT_DISABLE_TELEMETRY";

// The runtime library and its API table, taken once when the program starts. When the library is
// missing or unusable the table is null and the worker keeps running without it.
class OrtRuntime {
 public:
  // No library at all.
  OrtRuntime() = default;

  // Opens the library at `library_path` and asks it for the table of kOrtApiVersion. Never throws;
  // a missing or unloadable file, a missing entry point or a null table leaves it unavailable.
  // The library is never unloaded. It keeps no thread of its own running: once every session and
  // environment made through it is released, its threads are joined. Sets kOrtTelemetrySwitch, so
  // it is called while the program has one thread.
  static OrtRuntime open(const std::string& library_path);

  // The library in the running program's own folder.
  static OrtRuntime open_beside_executable();

  bool available() const { return api_ != nullptr; }
  // Null when unavailable.
  const OrtApi* api() const { return api_; }

 private:
  explicit OrtRuntime(const OrtApi* api) : api_(api) {}
  const OrtApi* api_ = nullptr;
};

// One failure reported by the runtime: its error code and message.
struct RuntimeError {
  OrtErrorCode code = ORT_FAIL;
  std::string message;
};

template <class T>
using RuntimeResult = common::Expected<T, RuntimeError>;

// Turns a status the runtime returned into a value, releasing the status.
RuntimeResult<void> take_status(const OrtApi& api, OrtStatus* status);

// Owns one runtime object and releases it with the table's release function (`Release` is a
// pointer to that member of OrtApi).
template <class T, auto Release>
class OrtHandle {
 public:
  OrtHandle() = default;
  OrtHandle(const OrtApi* api, T* object) : api_(api), object_(object) {}
  OrtHandle(OrtHandle&& other) noexcept
      : api_(other.api_), object_(std::exchange(other.object_, nullptr)) {}
  OrtHandle& operator=(OrtHandle&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = other.api_;
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  OrtHandle(const OrtHandle&) = delete;
  OrtHandle& operator=(const OrtHandle&) = delete;
  ~OrtHandle() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  void reset() {
    if (object_ != nullptr) {
      (api_->*Release)(object_);
      object_ = nullptr;
    }
  }

 private:
  const OrtApi* api_ = nullptr;
  T* object_ = nullptr;
};

using OrtEnvHandle = OrtHandle<OrtEnv, &OrtApi::ReleaseEnv>;
using OrtSessionOptionsHandle = OrtHandle<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using OrtSessionHandle = OrtHandle<OrtSession, &OrtApi::ReleaseSession>;
using OrtValueHandle = OrtHandle<OrtValue, &OrtApi::ReleaseValue>;
using OrtMemoryInfoHandle = OrtHandle<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using OrtTypeShapeHandle =
    OrtHandle<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

// Calls `create` with an out-pointer (it returns the runtime's status) and wraps what it made.
template <class Handle, class T, class Create>
RuntimeResult<Handle> make_handle(const OrtApi& api, Create&& create) {
  T* object = nullptr;
  if (auto status = take_status(api, create(&object)); !status) {
    return common::fail(std::move(status.error()));
  }
  return Handle(&api, object);
}

}  // namespace morvek
