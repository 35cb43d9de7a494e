#pragma once

// A data channel of a hosted session together with the one ordered sealed sender that
// every send on it goes through (wire order = sealing order: the viewer refuses a number below the
// last it took). The sender reaches the channel through a weak reference, so a handler that holds
// the sender does not keep its own channel alive.

#include <memory>
#include <optional>
#include <string>

#include "core/async/async_mutex.h"
#include "peer/sealed_sender.h"
#include "peer/session_crypto.h"
#include "rtc/peer_connection.h"

namespace kav::peer {

struct SessionChannel {
  std::shared_ptr<rtc::DataChannel> channel;
  std::shared_ptr<SealedSender> sender;
};

// The channel's sender: seals with the channel's label and queues the text on the channel
// ("channel closed" once the channel is gone).
std::shared_ptr<SealedSender> make_channel_sender(
    const std::shared_ptr<rtc::DataChannel>& channel,
    SessionCryptoSlot& slot = current_session_crypto());

SessionChannel make_session_channel(std::shared_ptr<rtc::DataChannel> channel,
                                    SessionCryptoSlot& slot = current_session_crypto());

// The kav-clipboard and kav-file slots of the record: the channel behind an asynchronous
// lock that a command holds across one send.
struct LockedChannel {
  explicit LockedChannel(std::optional<SessionChannel> initial = std::nullopt)
      : value(std::move(initial)) {}
  AsyncMutex mutex;
  std::optional<SessionChannel> value;
};

}  // namespace kav::peer
