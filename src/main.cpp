#include "app/startup.h"

int main(int argc, char** argv) {
  kav::app::run(kav::app::StartupOptions::from_arguments(argc, argv));
}
