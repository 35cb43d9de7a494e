#pragma once

// Whether the input desktop is a secure desktop (an elevation prompt, the logon or lock
// screen) instead of the user's own. Windows reads the input desktop's name; other
// systems have no such desktop. Cheap and callable from any thread: the capture loop asks
// every cycle and the input injector when a key is refused.

namespace kav::platform {

class SecureDesktop {
 public:
  virtual ~SecureDesktop() = default;
  // Never fails: an input desktop that cannot be opened counts as secure, one whose name
  // cannot be read as not secure.
  virtual bool is_secure_desktop_active() const = 0;
};

const SecureDesktop& system_secure_desktop();

}  // namespace kav::platform
