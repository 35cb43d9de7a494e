#include "app/startup.h"

int main() { return kav::app::run(); }
