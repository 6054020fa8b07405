// Leak reports that sanitizer builds leave out: the runtime library keeps a few allocations for
// the life of the process, which are not ours to free. Include in exactly one file per program.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n";
}
// Quiet about the suppressions themselves: the worker's standard error carries nothing else.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif
