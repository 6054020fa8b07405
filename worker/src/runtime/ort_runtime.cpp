// Opening the runtime library by full path and taking its API table.
#include "runtime/ort_runtime.h"

#include <dlfcn.h>
#include <stdlib.h>

#include "runtime/executable_location.h"

namespace morvek {

OrtRuntime OrtRuntime::open(const std::string& library_path) {
  // Only a full path: a bare name would send the loader searching the system's folders.
  if (library_path.empty() || library_path.front() != '/') {
    return OrtRuntime();
  }
  // Before the library can make its first environment, which is when it reads the switch.
  ::setenv(kOrtTelemetrySwitch, "1", 1);
  void* library = ::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return OrtRuntime();
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto entry = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
  if (entry == nullptr) {
    return OrtRuntime();
  }
  const OrtApiBase* base = entry();
  if (base == nullptr || base->GetApi == nullptr) {
    return OrtRuntime();
  }
  // A library older than the version asked for answers with no table.
  return OrtRuntime(base->GetApi(kOrtApiVersion));
}

OrtRuntime OrtRuntime::open_beside_executable() {
  const std::optional<std::string> program = read_executable_path();
  if (!program) {
    return OrtRuntime();
  }
  return open(join_path(parent_folder(*program), kOrtLibraryName));
}

RuntimeResult<void> take_status(const OrtApi& api, OrtStatus* status) {
  if (status == nullptr) {
    return {};
  }
  // Released on every way out, also when copying the message fails.
  struct Release {
    const OrtApi& api;
    OrtStatus* status;
    ~Release() { api.ReleaseStatus(status); }
  } release{api, status};
  const char* message = api.GetErrorMessage(status);
  return common::fail(RuntimeError{api.GetErrorCode(status), message != nullptr ? message : ""});
}

}  // namespace morvek
