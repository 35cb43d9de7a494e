/*
 * Signs one sample package with two freshly made keys and checks that verify() accepts the
 * expected key's signatures in both forms and refuses altered, foreign and unreadable ones. gtest
 * builds a new fixture for each test, so the tests share no keys or files. Refusals are matched by
 * their exact error text, so rewording a message in the verifier breaks them. Malformed keys go to
 * the parsers alone, with no signature involved.
 */
#include "platform/updater/minisign.h"

#include <gtest/gtest.h>

#include "platform/updater/updater_testing.h"

namespace kav::platform::minisign {
namespace {

class UpdaterSignature : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Both keys are made inside dir, so dir must stay declared above them: members are initialized
  // in declaration order.
  testing::SigningKey ours = testing::SigningKey::make(dir.path(), "ours");
  testing::SigningKey theirs = testing::SigningKey::make(dir.path(), "theirs");
  // The explicit length of 20 keeps the zero byte; without it the first string would end after 3
  // bytes. With the x's the package has 5020 bytes.
  const std::string package = std::string("MZ\x90\0installer bytes\n", 20) + std::string(5000, 'x');
};

TEST_F(UpdaterSignature, GoodSignaturesVerify) {
  auto key = parse_encoded_public_key(ours.encoded_public());
  ASSERT_TRUE(key.has_value()) << key.error().text();
  // 152 characters at most: the key id in the file's comment is written without leading
  // zeros, so a key whose id starts with zeros gives a shorter text.
  EXPECT_LE(ours.encoded_public().size(), 152u);
  EXPECT_GE(ours.encoded_public().size(), 120u);
  for (bool legacy : {false, true}) {
    auto verified = verify(*key, ours.sign(package, "timestamp:1 file:kav.msi", legacy), package);
    ASSERT_TRUE(verified.has_value()) << legacy << ": " << verified.error().text();
    EXPECT_EQ(verified->trusted_comment, "timestamp:1 file:kav.msi");
  }
}

TEST_F(UpdaterSignature, RefusesTamperingAndOtherKeys) {
  auto key = parse_public_key(ours.public_text());
  ASSERT_TRUE(key.has_value());
  const std::string good = ours.sign(package, "file:kav.msi");

  // Index 100 lies among the x's: flipping the lowest bit turns 'x' (0x78) into 'y' (0x79) and
  // leaves the length alone.
  std::string tampered_package = package;
  tampered_package[100] ^= 1;

  // Another comment under the same global signature.
  std::string edited_comment = good;
  auto at = edited_comment.find("file:kav.msi");
  // Twelve characters replace twelve, so just the comment's wording changes and the package's own
  // signature still matches.
  edited_comment.replace(at, 12, "file:evil.ms");

  // Another key's signature carries its own key id...
  const std::string foreign = theirs.sign(package, "file:kav.msi");
  // ... and with our key id written over it, the signature itself fails.
  std::string forged = foreign;
  {
    // The second line decodes to a 2-byte algorithm tag, the 8-byte key id and the signature, so
    // the id goes over bytes 2 to 9.
    auto start = forged.find('\n') + 1;
    auto end = forged.find('\n', start);
    auto line = base64::decode(forged.substr(start, end - start)).value();
    std::copy(key->key_id.begin(), key->key_id.end(), line.begin() + 2);
    forged.replace(start, end - start, base64::encode(line));
  }

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"tampered package", good, tampered_package, "the signature does not match the package"},
      {"edited trusted comment", edited_comment, package,
       "the trusted comment's signature does not match"},
      {"another key", foreign, package, "the signature was made with another key"},
      {"another key under our key id", forged, package, "the signature does not match the package"},
      {"not a signature", "hello", package, "invalid signature: not a minisign signature file"},
      {"empty", "", package, "invalid signature: not a minisign signature file"},
  };
  for (const auto& c : cases) {
    auto verified = verify(*key, c.signature, c.data);
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error().text(), c.error) << c.name;
  }
}

TEST_F(UpdaterSignature, RefusesMalformedKeys) {
  // The third text's key line decodes to 2 bytes, far short of an 8-byte id and a 32-byte key.
  const char* bad[] = {"", "untrusted comment: x\n", "untrusted comment: x\nRWQ=\n",
                       "no comment\nRWTtAm0NPaDvDWxCx0WsOiGcVS8mGdWpXFRfSO4MOaK3YKsxdysiweft\n"};
  for (const char* text : bad) EXPECT_FALSE(parse_public_key(text).has_value()) << text;
  EXPECT_FALSE(parse_encoded_public_key("not base64!").has_value());
}

}  // namespace
}  // namespace kav::platform::minisign
