#include "peer/session_channel.h"

#include <utility>

namespace kav::peer {

std::shared_ptr<SealedSender> make_channel_sender(const std::shared_ptr<rtc::DataChannel>& channel,
                                                  SessionCryptoSlot& slot) {
  std::weak_ptr<rtc::DataChannel> weak = channel;
  return std::make_shared<SealedSender>(
      channel->label(),
      [weak](std::string sealed) -> Status {
        auto alive = weak.lock();
        if (!alive) return fail("channel closed");
        return alive->send(sealed);
      },
      slot);
}

SessionChannel make_session_channel(std::shared_ptr<rtc::DataChannel> channel,
                                    SessionCryptoSlot& slot) {
  auto sender = make_channel_sender(channel, slot);
  return SessionChannel{std::move(channel), std::move(sender)};
}

}  // namespace kav::peer
