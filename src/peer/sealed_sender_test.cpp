#include "peer/sealed_sender.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kav::peer {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The technician's side: seals with viewer-to-host, opens with host-to-viewer.
std::shared_ptr<SessionCrypto> viewer_side(std::string_view id, std::string_view token) {
  return std::make_shared<SessionCrypto>(
      derive_direction_keys(bytes_of(id), bytes_of(token), viewer_to_host_label),
      derive_direction_keys(bytes_of(id), bytes_of(token), host_to_viewer_label));
}

TEST(SealedSender, ConcurrentSendersNeverReplayAtTheReceiver) {
  SessionCryptoSlot host;
  host.install(make_session_crypto("session-42", "token-42"));
  auto viewer = viewer_side("session-42", "token-42");

  // The channel: texts in the order they reach the wire. Delivery runs under the
  // sender's lock, which is what keeps this order equal to the sealing order.
  std::vector<std::string> wire;
  SealedSender sender(
      "kav-control",
      [&](std::string text) -> Status {
        wire.push_back(std::move(text));
        return {};
      },
      host);

  constexpr int threads = 8, per_thread = 250;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        ASSERT_TRUE(
            sender.send("{\"type\":\"pong\",\"n\":" + std::to_string(t * per_thread + i) + "}"));
      }
    });
  }
  for (auto& w : workers) w.join();

  ASSERT_EQ(wire.size(), static_cast<std::size_t>(threads * per_thread));
  int replayed = 0, other = 0;
  for (const auto& text : wire) {
    auto opened = open_with(*viewer, "kav-control", text);
    if (!opened) (opened.error() == SessionOpenError::Replayed ? replayed : other)++;
  }
  EXPECT_EQ(replayed, 0);
  EXPECT_EQ(other, 0);
}

TEST(SealedSender, OutOfOrderDeliveryIsWhatItPrevents) {
  // Two messages sealed in one order and sent in the other: the receiver drops the
  // older one. This is the loss the sender rules out.
  SessionCryptoSlot host;
  host.install(make_session_crypto("s", "t"));
  auto viewer = viewer_side("s", "t");
  const std::string first = host.seal("kav-control", "active");
  const std::string second = host.seal("kav-control", "returned");
  EXPECT_TRUE(open_with(*viewer, "kav-control", second).has_value());
  EXPECT_EQ(open_with(*viewer, "kav-control", first).error(), SessionOpenError::Replayed);
}

TEST(SealedSender, SealsWithItsLabelAndPassesTheDeliveryResult) {
  SessionCryptoSlot host;
  std::vector<std::string> wire;
  bool fail = false;
  SealedSender sender(
      "kav-file",
      [&](std::string text) -> Status {
        if (fail) return kav::fail("Data channel closed");
        wire.push_back(std::move(text));
        return {};
      },
      host);

  // No keys yet: the text goes out as it is.
  ASSERT_TRUE(sender.send("before"));
  host.install(make_session_crypto("s", "t"));
  ASSERT_TRUE(sender.send("after"));
  fail = true;
  auto failed = sender.send("lost");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Data channel closed");

  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0], "before");
  auto viewer = viewer_side("s", "t");
  EXPECT_EQ(open_with(*viewer, "kav-control", wire[1]).error(), SessionOpenError::BadTag);
  EXPECT_EQ(open_with(*viewer, "kav-file", wire[1]), "after");
}

}  // namespace
}  // namespace kav::peer
