#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "peer/session_crypto.h"

namespace kav::peer {

// Seals messages for one data channel and hands each to the channel in the order
// in which it was sealed. The receiver refuses a sequence number that is not above
// the last one it accepted, so two senders that seal and send separately can lose
// a message when their sends overtake each other; sealing and handing over under
// one lock keeps the wire order equal to the sealing order. The wire format is the
// same as seal_session_message's.
class SealedSender {
 public:
  // Hands one sealed text to the channel. Runs under the sender's lock: it must
  // only queue the text (as a data channel's send does), never wait for the peer.
  using Deliver = std::function<Status(std::string sealed_text)>;

  SealedSender(std::string label, Deliver deliver,
               SessionCryptoSlot& slot = current_session_crypto());

  SealedSender(const SealedSender&) = delete;
  SealedSender& operator=(const SealedSender&) = delete;

  const std::string& label() const { return label_; }

  // Seals with the channel's label and delivers; answers the delivery's result.
  Status send(std::string_view plaintext);

 private:
  const std::string label_;
  const Deliver deliver_;
  SessionCryptoSlot& slot_;
  std::mutex mutex_;
};

}  // namespace kav::peer
