// morvek, the animation worker: speaks ANI2 packets on its standard streams.
#include "dispatch/worker_process.h"
#include "pipeline/session_factory.h"
#include "runtime/ort_runtime.h"

int main(int argc, char** argv) {
  // Taken once, from the library in the program's own folder. Without it the worker still runs and
  // answers every create with an error.
  const morvek::OrtRuntime runtime = morvek::OrtRuntime::open_beside_executable();
  // Every context's session, with its runtime sessions and environment, is released before
  // worker_main returns, so no runtime thread is left to race the exit handlers.
  return morvek::worker_main(argc, argv, morvek::make_speech_session_factory(runtime));
}
