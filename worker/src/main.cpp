// morvek, the animation worker: speaks ANI2 packets on its standard streams.
#include "dispatch/worker_process.h"

int main(int argc, char** argv) {
  // No session factory is bound: every valid create is answered "resource_missing".
  return morvek::worker_main(argc, argv, morvek::SessionFactory{});
}
