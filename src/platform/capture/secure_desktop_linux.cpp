// X11 has no secure desktop of its own: the screen locker is an ordinary client.

#include "platform/capture/secure_desktop.h"

namespace kav::platform {

namespace {

class NoSecureDesktop final : public SecureDesktop {
 public:
  bool is_secure_desktop_active() const override { return false; }
};

}  // namespace

const SecureDesktop& system_secure_desktop() {
  static const NoSecureDesktop desktop;
  return desktop;
}

}  // namespace kav::platform
