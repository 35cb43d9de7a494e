/*
 * Opens the process's own token for query, reads its elevation record and closes the token before
 * judging the result.
 */
#include <windows.h>

#include "platform/process_elevation.h"

namespace kav::platform {

bool is_process_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  // A record of unexpected size counts as not elevated.
  return ok && size == sizeof elevation && elevation.TokenIsElevated != 0;
}

}  // namespace kav::platform
