#include "core/settings.h"

#include <gtest/gtest.h>

namespace kav {
namespace {

using namespace std::chrono_literals;

// The product's values; a change here changes the product.
TEST(DurationsTest, DefaultsAreTheProductsValues) {
  Durations d;
  EXPECT_EQ(d.signaling_connect_timeout, 15s);
  EXPECT_EQ(d.signaling_idle_timeout, 70s);
  EXPECT_EQ(d.heartbeat_interval, 20s);
  EXPECT_EQ(d.registration_retry_pause, 5s);
  EXPECT_EQ(d.reconnect_pause, 3s);
  EXPECT_EQ(d.signed_request_timeout, 15s);
  EXPECT_EQ(d.viewer_connect_timeout, 60s);
  EXPECT_EQ(d.blocking_pool_idle, 10s);
}

}  // namespace
}  // namespace kav
