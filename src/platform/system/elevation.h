#pragma once

// Whether this process runs with administrator rights. Windows: the process token reports
// elevation; Linux: the effective user is root. A scripted one (fake_elevation.h) for tests.

namespace kav::platform {

class Elevation {
 public:
  virtual ~Elevation() = default;
  // Any failure to find out answers false.
  virtual bool is_process_elevated() const = 0;
};

// The operating system's answer for this process (the plain function form is
// platform/system/process_elevation.h).
const Elevation& system_elevation();

}  // namespace kav::platform
