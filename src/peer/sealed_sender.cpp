#include "peer/sealed_sender.h"

#include <utility>

namespace kav::peer {

SealedSender::SealedSender(std::string label, Deliver deliver, SessionCryptoSlot& slot)
    : label_(std::move(label)), deliver_(std::move(deliver)), slot_(slot) {}

Status SealedSender::send(std::string_view plaintext) {
  std::lock_guard guard(mutex_);
  return deliver_(slot_.seal(label_, plaintext));
}

}  // namespace kav::peer
