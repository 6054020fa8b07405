/* A stand-in for a runtime library the worker cannot use: too old, or without the entry point. */
#include <stddef.h>

#ifndef RUNTIME_STUB_NO_ENTRY_POINT

/* Laid out like the runtime's entry table: a version query and the version string. */
struct StubApiBase {
  const void* (*GetApi)(unsigned version);
  const char* (*GetVersionString)(void);
};

static const void* stub_get_api(unsigned version) {
  (void)version;
  return NULL; /* no table for any version: the library predates what the worker asks for */
}

static const char* stub_version(void) {
  return "0.0.0";
}

static const struct StubApiBase stub_base = {stub_get_api, stub_version};

__attribute__((visibility("default"))) const struct StubApiBase* OrtGetApiBase(void) {
  return &stub_base;
}

#else

__attribute__((visibility("default"))) int runtime_stub_marker(void) {
  return 1;
}

#endif
