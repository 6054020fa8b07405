// dravik: the desktop client's program entry.
#include "lib/run.h"

int main() {
  client::run();
}
