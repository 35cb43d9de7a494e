#include "app/startup.h"

#include <cstdio>

namespace kav::app {

int run() {
  std::puts("Kav Connect: the window shell is not built yet");
  return 0;
}

}  // namespace kav::app
