#include "peer/session_crypto.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/sinks/base_sink.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text/base64.h"

namespace kav::peer {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The vectors printed by testdata/make_vectors.js (Node's crypto module).
const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    // From the source tree, not __FILE__: a compiler cache may make that path relative.
    const std::string path = (std::filesystem::path(KAV_SOURCE_DIR_PATH) /
                              "src/peer/testdata/session_crypto_vectors.json")
                                 .string();
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    return nlohmann::json::parse(in);
  }();
  return v;
}

std::string vs(const nlohmann::json& j, const char* key) {
  return j.at(key).get<std::string>();
}

// The technician's side of the same session: it seals with viewer-to-host and
// opens with host-to-viewer.
std::shared_ptr<SessionCrypto> viewer_side(std::string_view id, std::string_view token) {
  return std::make_shared<SessionCrypto>(
      derive_direction_keys(bytes_of(id), bytes_of(token), viewer_to_host_label),
      derive_direction_keys(bytes_of(id), bytes_of(token), host_to_viewer_label));
}

std::shared_ptr<SessionCrypto> vector_host() {
  return make_session_crypto(vs(vectors(), "session_id"), vs(vectors(), "session_token"));
}
std::shared_ptr<SessionCrypto> vector_viewer() {
  return viewer_side(vs(vectors(), "session_id"), vs(vectors(), "session_token"));
}

std::uint64_t sequence_of(std::string_view sealed) {
  auto bytes = kav::base64::decode(sealed.substr(3));
  EXPECT_TRUE(bytes.has_value());
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | (*bytes)[static_cast<std::size_t>(i)];
  return v;
}

// Collects the lines written through the logger registry.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

class SessionCryptoLog : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<CaptureSink>();
    kav::log::install_sinks({sink}, [](std::string_view) { return spdlog::level::trace; });
  }
  void TearDown() override { kav::log::install_sinks({}, nullptr); }
  std::vector<std::string> warns() {
    std::vector<std::string> out;
    for (auto& [level, text] : sink->lines) {
      if (level == spdlog::level::warn) out.push_back(text);
    }
    return out;
  }
  std::shared_ptr<CaptureSink> sink;
};

TEST(SessionCryptoVectors, DerivationMatchesIndependentHkdf) {
  const auto& v = vectors();
  const std::string id_text = vs(v, "session_id");
  const std::string token_text = vs(v, "session_token");
  const auto id = bytes_of(id_text);
  const auto token = bytes_of(token_text);
  const DirectionKeys v2h = derive_direction_keys(id, token, viewer_to_host_label);
  const DirectionKeys h2v = derive_direction_keys(id, token, host_to_viewer_label);
  EXPECT_EQ(v2h, array_from_hex<64>(vs(v, "viewer_to_host")));
  EXPECT_EQ(h2v, array_from_hex<64>(vs(v, "host_to_viewer")));
  EXPECT_EQ(derive_direction_keys({}, token, host_to_viewer_label),
            array_from_hex<64>(vs(v, "empty_salt_host_to_viewer")));
  // An empty token must derive too: derivation has no failure to report.
  EXPECT_EQ(derive_direction_keys({}, {}, viewer_to_host_label),
            array_from_hex<64>(vs(v, "empty_salt_and_key_viewer_to_host")));

  // The agent sends with host-to-viewer and receives with viewer-to-host.
  auto crypto = vector_host();
  EXPECT_EQ(crypto->send_aes_key, aes_key_of(h2v));
  EXPECT_EQ(crypto->send_mac_key, mac_key_of(h2v));
  EXPECT_EQ(crypto->receive_aes_key, aes_key_of(v2h));
  EXPECT_EQ(crypto->receive_mac_key, mac_key_of(v2h));
  std::set<Key> distinct{crypto->send_aes_key, crypto->send_mac_key, crypto->receive_aes_key,
                         crypto->receive_mac_key};
  EXPECT_EQ(distinct.size(), 4u);
}

TEST(SessionCryptoVectors, SealWithFixedIvsMatchesVectors) {
  const auto& seals = vectors().at("seals");
  std::vector<Iv> ivs;
  for (const auto& s : seals) ivs.push_back(array_from_hex<16>(vs(s, "iv")));
  std::size_t next = 0;
  SessionCryptoSlot slot([&](std::span<std::uint8_t> out) {
    std::copy(ivs.at(next).begin(), ivs.at(next).end(), out.begin());
    ++next;
    return true;
  });
  slot.install(vector_host());
  // kav-control 1 and 2, then kav-clipboard starts again at 1.
  for (const auto& s : seals) {
    const std::string sealed = slot.seal(vs(s, "label"), vs(s, "plaintext"));
    EXPECT_EQ(sealed, vs(s, "sealed")) << vs(s, "label") << " " << s.at("seq");
    EXPECT_EQ(sequence_of(sealed), s.at("seq").get<std::uint64_t>());
  }
}

TEST(SessionCryptoVectors, OpensTechnicianMessages) {
  auto crypto = vector_host();
  for (const auto& o : vectors().at("opens")) {
    auto opened = open_with(*crypto, vs(o, "label"), vs(o, "sealed"));
    ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
    EXPECT_EQ(*opened, vs(o, "plaintext"));
  }
  // And the viewer side opens what the agent sealed.
  auto viewer = vector_viewer();
  for (const auto& s : vectors().at("seals")) {
    auto opened = open_with(*viewer, vs(s, "label"), vs(s, "sealed"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, vs(s, "plaintext"));
  }
}

TEST(SessionCryptoVectors, CounterWrapsWithoutCarry) {
  const auto& w = vectors().at("wrap");
  const Key key = array_from_hex<32>(vs(w, "aes_key"));
  const Iv iv = array_from_hex<16>(vs(w, "iv"));
  std::vector<std::uint8_t> data(48, 0);
  apply_session_keystream(key, iv, data);
  EXPECT_EQ(data, from_hex(vs(w, "keystream")));

  // OpenSSL's own CTR mode carries into byte 7 at the wrap: block 1 differs there.
  std::vector<std::uint8_t> theirs(48, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, theirs.data(), &n, theirs.data(), 48);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16, theirs.begin()));
  EXPECT_FALSE(std::equal(data.begin() + 16, data.begin() + 32, theirs.begin() + 16));

  // Decryption is the same operation.
  apply_session_keystream(key, iv, data);
  EXPECT_EQ(data, std::vector<std::uint8_t>(48, 0));
}

// The keystream is cut at the wrap of the low 64 bits; every cut position and tail
// length must match keystream blocks made one at a time from the counter.
TEST(SessionCryptoVectors, KeystreamMatchesCounterBlocksAroundTheWrap) {
  const Key key{7, 1, 2};
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ecb, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ecb, 0);
  for (std::uint64_t before_wrap : {1u, 2u, 3u, 7u, 0u}) {
    Iv iv{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
    const std::uint64_t start = std::uint64_t{0} - before_wrap;  // 0: far from the wrap
    for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<std::uint8_t>(start >> (56 - 8 * i));
    for (std::size_t len : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 100u, 129u}) {
      std::vector<std::uint8_t> expected(len);
      for (std::size_t b = 0; b * 16 < len; ++b) {
        std::uint8_t block[16];
        std::copy_n(iv.begin(), 8, block);
        const std::uint64_t c = start + b;
        for (int i = 0; i < 8; ++i) block[8 + i] = static_cast<std::uint8_t>(c >> (56 - 8 * i));
        std::uint8_t stream[16];
        int n = 0;
        EVP_EncryptUpdate(ecb, stream, &n, block, 16);
        for (std::size_t k = 0; k < 16 && b * 16 + k < len; ++k) expected[b * 16 + k] = stream[k];
      }
      std::vector<std::uint8_t> data(len, 0);
      apply_session_keystream(key, iv, data);
      EXPECT_EQ(data, expected) << before_wrap << " " << len;
    }
  }
  EVP_CIPHER_CTX_free(ecb);
}

// Sealing encodes in pieces inside its own output; at lengths around the piece size
// the text must still be the base64 of sequence, IV, ciphertext and tag.
TEST(SessionCryptoSeal, LongTextsAreTheBase64OfTheSealedBytes) {
  auto crypto = vector_host();
  const Iv iv{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  for (std::size_t len : {0u, 1u, 12230u, 12231u, 12232u, 12233u, 24520u, 70001u}) {
    std::string plaintext(len, 'x');
    for (std::size_t i = 0; i < len; ++i) plaintext[i] = static_cast<char>('a' + i % 26);
    std::vector<std::uint8_t> sealed{0, 0, 0, 0, 0, 0, 0, 42};
    sealed.insert(sealed.end(), iv.begin(), iv.end());
    std::vector<std::uint8_t> ciphertext(plaintext.begin(), plaintext.end());
    apply_session_keystream(crypto->send_aes_key, iv, ciphertext);
    sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
    const Tag tag = session_message_tag(crypto->send_mac_key, "kav-control", 42, iv, ciphertext);
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    EXPECT_EQ(seal_with(*crypto, "kav-control", 42, iv, plaintext),
              std::string(sealed_prefix) + kav::base64::encode(sealed))
        << len;
  }
}

// Opening decodes the first 32 symbols (sequence number and IV) and then pieces of
// 16384: long texts open, and padding at the end of any piece but the last is refused
// as malformed, before the tag is looked at.
TEST(SessionCryptoOpen, LongTextsOpenAndPaddingInsideIsMalformed) {
  const Iv iv{1, 2, 3};
  for (std::size_t len : {0u, 12230u, 12232u, 12233u, 40000u}) {
    const std::string plaintext(len, 'q');
    const std::string sealed = seal_with(*vector_host(), "kav-control", 5, iv, plaintext);
    auto opened = open_with(*vector_viewer(), "kav-control", sealed);
    ASSERT_TRUE(opened.has_value()) << len;
    EXPECT_EQ(*opened, plaintext);
    for (std::size_t piece_end : {32u, 32u + 16384u}) {
      if (sealed.size() <= sealed_prefix.size() + piece_end) continue;  // the last piece
      for (std::string_view pad : {"=", "=="}) {
        std::string damaged = sealed;
        damaged.replace(sealed_prefix.size() + piece_end - pad.size(), pad.size(), pad);
        auto refused = open_with(*vector_viewer(), "kav-control", damaged);
        ASSERT_FALSE(refused.has_value()) << len;
        EXPECT_EQ(refused.error(), SessionOpenError::Malformed) << len << " " << piece_end;
      }
    }
  }
}

TEST(SessionCryptoSeal, SealedLengthFollowsPlaintextLength) {
  SessionCryptoSlot slot;
  slot.install(vector_host());
  EXPECT_EQ(slot.seal("kav-control", "").size(), 79u);
  EXPECT_TRUE(slot.seal("kav-control", "").ends_with("="));
  EXPECT_EQ(slot.seal("kav-control", "ab").size(), 83u);
  for (std::size_t n = 0; n < 70; ++n) {
    EXPECT_EQ(slot.seal("kav-file", std::string(n, 'x')).size(), 3 + 4 * ((n + 56 + 2) / 3)) << n;
  }
}

TEST(SessionCryptoSeal, SequenceNumbersPerLabelAndPerSession) {
  SessionCryptoSlot slot;
  slot.install(vector_host());
  EXPECT_EQ(sequence_of(slot.seal("kav-control", "a")), 1u);
  EXPECT_EQ(sequence_of(slot.seal("kav-control", "b")), 2u);
  EXPECT_EQ(sequence_of(slot.seal("kav-input", "c")), 1u);
  EXPECT_EQ(sequence_of(slot.seal("kav-control", "d")), 3u);
  // A new session's record starts every label again.
  slot.install(vector_host());
  EXPECT_EQ(sequence_of(slot.seal("kav-control", "e")), 1u);
}

TEST(SessionCryptoSeal, FreshIvEveryMessage) {
  SessionCryptoSlot slot;
  slot.install(vector_host());
  const std::string a = slot.seal("kav-control", "same");
  const std::string b = slot.seal("kav-control", "same");
  auto iv_of = [](const std::string& s) {
    auto bytes = *kav::base64::decode(s.substr(3));
    return std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 24);
  };
  EXPECT_NE(iv_of(a), iv_of(b));
}

TEST(SessionCryptoSealDeathTest, FailingRandomSourceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SessionCryptoSlot slot([](std::span<std::uint8_t>) { return false; });
        slot.install(vector_host());
        (void)slot.seal("kav-control", "secret");
      },
      "panicked at .*random source failed");
}

struct Refusal {
  const char* name;
  std::function<std::string()> text;
  const char* label;
  SessionOpenError kind;
};

TEST(SessionCryptoOpen, RefusalKinds) {
  auto viewer = vector_viewer();
  const Iv iv{1, 2, 3};
  const std::string good = seal_with(*viewer, "kav-control", 5, iv, "hello there");
  const auto flip = [](std::string text, std::size_t byte_index) {
    auto bytes = *kav::base64::decode(text.substr(3));
    bytes[byte_index] ^= 0x01;
    return "R1." + kav::base64::encode(bytes);
  };
  const std::vector<Refusal> table = {
      {"empty", [] { return std::string(); }, "kav-control", SessionOpenError::NotEncrypted},
      {"two bytes", [] { return std::string("R1"); }, "kav-control",
       SessionOpenError::NotEncrypted},
      {"lower case", [&] { return "r1." + good.substr(3); }, "kav-control",
       SessionOpenError::NotEncrypted},
      {"plain json", [] { return std::string("{\"type\":\"ping\"}"); }, "kav-control",
       SessionOpenError::NotEncrypted},
      {"prefix alone", [] { return std::string("R1."); }, "kav-control",
       SessionOpenError::Malformed},
      {"padding removed", [&] { return good.substr(0, good.find('=')); }, "kav-control",
       SessionOpenError::Malformed},
      {"surplus padding", [&] { return good + "===="; }, "kav-control",
       SessionOpenError::Malformed},
      {"line break", [&] { return good.substr(0, 20) + "\n" + good.substr(20); }, "kav-control",
       SessionOpenError::Malformed},
      {"url alphabet", [&] { return "R1." + std::string(76, '-'); }, "kav-control",
       SessionOpenError::Malformed},
      {"55 bytes", [] { return "R1." + kav::base64::encode(std::string(55, 'a')); }, "kav-control",
       SessionOpenError::Malformed},
      {"flipped sequence", [&] { return flip(good, 7); }, "kav-control", SessionOpenError::BadTag},
      {"flipped iv", [&] { return flip(good, 8); }, "kav-control", SessionOpenError::BadTag},
      {"flipped ciphertext", [&] { return flip(good, 24); }, "kav-control",
       SessionOpenError::BadTag},
      {"flipped tag", [&] { return flip(good, 24 + 11 + 31); }, "kav-control",
       SessionOpenError::BadTag},
      {"56 zero bytes", [] { return "R1." + kav::base64::encode(std::string(56, '\0')); },
       "kav-control", SessionOpenError::BadTag},
      {"other label", [&] { return good; }, "kav-clipboard", SessionOpenError::BadTag},
      {"sequence zero", [&] { return seal_with(*viewer, "kav-control", 0, iv, "x"); },
       "kav-control", SessionOpenError::Replayed},
  };
  for (const auto& c : table) {
    auto host = vector_host();
    auto opened = open_with(*host, c.label, c.text());
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.kind) << c.name << ": " << to_string(opened.error());
    // No refusal moves the counter: the good message still opens afterwards.
    EXPECT_TRUE(open_with(*host, "kav-control", good).has_value()) << c.name;
  }
}

TEST(SessionCryptoOpen, ReplayRules) {
  auto viewer = vector_viewer();
  auto host = vector_host();
  const auto seal = [&](const char* label, std::uint64_t seq) {
    return seal_with(*viewer, label, seq, Iv{7}, "m" + std::to_string(seq));
  };
  const auto result = [&](const char* label, std::uint64_t seq) -> std::string {
    auto r = open_with(*host, label, seal(label, seq));
    return r ? *r : std::string(to_string(r.error()));
  };
  EXPECT_EQ(result("kav-input", 3), "m3");        // gaps are allowed
  EXPECT_EQ(result("kav-input", 3), "Replayed");  // equal to the last accepted
  EXPECT_EQ(result("kav-input", 2), "Replayed");  // below it
  EXPECT_EQ(result("kav-input", 10), "m10");      // skipping ahead raises the floor
  EXPECT_EQ(result("kav-input", 9), "Replayed");
  EXPECT_EQ(result("kav-control", 1), "m1");  // labels count separately
  EXPECT_EQ(result("kav-control", 0), "Replayed");
}

TEST(SessionCryptoOpen, TaggedButNotUtf8KeepsItsNumberUsed) {
  const auto& v = vectors().at("not_utf8");
  auto host = vector_host();
  auto opened = open_with(*host, vs(v, "label"), vs(v, "sealed"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), SessionOpenError::Malformed);
  auto viewer = vector_viewer();
  auto again =
      open_with(*host, vs(v, "label"), seal_with(*viewer, vs(v, "label"), 3, Iv{}, "fine"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), SessionOpenError::Replayed);
}

TEST_F(SessionCryptoLog, EmptySlotPassesTextsThrough) {
  SessionCryptoSlot slot;
  EXPECT_EQ(slot.seal("kav-control", "{\"type\":\"pong\"}"), "{\"type\":\"pong\"}");
  EXPECT_EQ(slot.open("kav-control", "plain"), "plain");
  const std::string sealed_looking = vs(vectors().at("opens")[0], "sealed");
  EXPECT_EQ(slot.open("kav-input", sealed_looking), sealed_looking);
  EXPECT_EQ(slot.open("kav-input", "\xff\xfe"), std::nullopt);
  EXPECT_TRUE(sink->lines.empty());
}

TEST_F(SessionCryptoLog, EachRefusalWritesOneWarnLine) {
  SessionCryptoSlot slot;
  slot.install(vector_host());
  auto viewer = vector_viewer();
  const std::string good = seal_with(*viewer, "kav-file", 4, Iv{9}, "chunk");

  EXPECT_EQ(slot.open("kav-file", "\xc0\x80"), std::nullopt);  // overlong: silent
  EXPECT_EQ(slot.open("kav-file",
                      "R1.\xff\xfe"
                      "AA"),
            std::nullopt);  // prefixed, not UTF-8: silent
  EXPECT_EQ(slot.open("kav-file", "hello"), std::nullopt);
  EXPECT_EQ(slot.open("kav-file", "R1.AAA"), std::nullopt);
  EXPECT_EQ(slot.open("kav-control", good), std::nullopt);
  EXPECT_EQ(slot.open("kav-file", good), "chunk");
  EXPECT_EQ(slot.open("kav-file", good), std::nullopt);
  EXPECT_EQ(warns(),
            (std::vector<std::string>{
                "Dropped an unencrypted kav-file message: the other PC must update Kav Connect",
                "Dropped a kav-file message that failed authentication: Malformed",
                "Dropped a kav-control message that failed authentication: BadTag",
                "Dropped a kav-file message that failed authentication: Replayed",
            }));
}

TEST(SessionCryptoInstall, KeysStayUntilReplaced) {
  SessionCryptoSlot slot;
  slot.install(make_session_crypto("s1", "t1"));
  auto viewer1 = viewer_side("s1", "t1");
  // The session ended, the record stays: still sealed with its keys.
  EXPECT_TRUE(open_with(*viewer1, "kav-control", slot.seal("kav-control", "x")).has_value());
  slot.install(make_session_crypto("s2", "t2"));
  auto sealed = slot.seal("kav-control", "y");
  EXPECT_EQ(open_with(*viewer1, "kav-control", sealed).error(), SessionOpenError::BadTag);
  EXPECT_EQ(open_with(*viewer_side("s2", "t2"), "kav-control", sealed), "y");
}

TEST(SessionCryptoInstall, ConcurrentSealsTakeDistinctNumbers) {
  SessionCryptoSlot slot;
  slot.install(vector_host());
  constexpr int threads = 4, per_thread = 200;
  std::vector<std::vector<std::uint64_t>> seen(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        seen[static_cast<std::size_t>(t)].push_back(sequence_of(slot.seal("kav-control", "m")));
    });
  }
  for (auto& w : workers) w.join();
  std::set<std::uint64_t> all;
  for (auto& s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(s.begin(), s.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(threads * per_thread));
}

TEST(SessionCryptoLock, WaitingWriterBlocksNewReaders) {
  WriterPreferringMutex mutex;
  mutex.lock_shared();  // a long open in progress
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock guard(mutex);
    written = true;
  });
  // Once the writer waits, no new reader gets in; a reader-preferring lock would
  // let every one of these through.
  bool blocked = false;
  for (int i = 0; i < 1'000'000 && !blocked; ++i) {
    if (mutex.try_lock_shared()) {
      mutex.unlock_shared();
      std::this_thread::yield();
    } else {
      blocked = true;
    }
  }
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(written);
  mutex.unlock_shared();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(mutex.try_lock_shared());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock_shared();
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock_shared());
  mutex.unlock();
}

}  // namespace
}  // namespace kav::peer
