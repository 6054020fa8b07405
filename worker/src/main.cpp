// morvek, the animation worker: speaks ANI2 packets on its standard streams.
#include "dispatch/worker_process.h"
#include "pipeline/session_factory.h"
#include "runtime/ort_runtime.h"
#include "runtime/sanitizer_suppressions.h"

int main(int argc, char** argv) {
  // Taken once, from the library in the program's own folder. Without it the worker still runs and
  // answers every create with an error.
  static const morvek::OrtRuntime runtime = morvek::OrtRuntime::open_beside_executable();
  return morvek::worker_main(argc, argv, morvek::make_speech_session_factory(runtime));
}
