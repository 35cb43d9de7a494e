#pragma once

namespace kav::platform {

// Whether this process runs with administrator rights: the token's elevation on Windows,
// an effective user id of 0 on Linux. Any failure answers false.
bool is_process_elevated();

}  // namespace kav::platform
