#include "session/files/incoming_file.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/env_testing.h"
#include "support/temp_dir_testing.h"

namespace kav::session {
namespace {

// Random chunk sequences (out of order, resent at other lengths, empty chunks, indices past
// the end) against the plain model: the file is the filled slots in index order, and the
// received bytes are their total length after every chunk.
TEST(IncomingFile, AnySequenceGivesTheSlotsInIndexOrder) {
  env::ScopedEnv env;
  testing::TempDir home;
  env.unset("USERPROFILE");
  env.set("HOME", home.path().string());
  const std::filesystem::path saved = home.path() / "Downloads" / "KavConnect" / "f.bin";
  std::mt19937 random(20240611);
  for (int sequence = 0; sequence < 400; ++sequence) {
    SCOPED_TRACE(sequence);
    const std::uint64_t slots = 1 + random() % 10;
    auto budget = std::make_shared<ReceiveBudget>();
    std::map<std::uint64_t, std::string> model;
    {
      IncomingFile file("f.bin", slots, budget);
      const int chunks = static_cast<int>(random() % 30);
      for (int i = 0; i < chunks; ++i) {
        const std::uint64_t index = random() % (slots + 1);
        std::string data(random() % 7, '\0');
        for (char& c : data) c = static_cast<char>('a' + random() % 26);
        auto added = file.add(index, std::vector<std::uint8_t>(data.begin(), data.end()));
        ASSERT_TRUE(added) << added.error().long_form();
        if (index >= slots) {
          EXPECT_EQ(*added, IncomingFile::Added::dropped);
          continue;
        }
        ASSERT_EQ(*added, IncomingFile::Added::stored);
        model[index] = data;
        std::uint64_t total = 0;
        for (const auto& [slot, bytes] : model) total += bytes.size();
        ASSERT_EQ(file.received_bytes(), total);
      }
      std::string whole;
      for (const auto& [slot, bytes] : model) whole += bytes;
      auto digest = file.finish();
      ASSERT_TRUE(digest) << digest.error().long_form();
      EXPECT_EQ(*digest,
                sha256_hex({reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()}));
      ASSERT_TRUE(file.commit());
      EXPECT_EQ(testing::read_file(saved), whole);
    }
  }
}

}  // namespace
}  // namespace kav::session
