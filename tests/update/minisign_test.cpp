// Minisign signatures made by the real minisign tool, checked by the updater in memory.
#include <gtest/gtest.h>

#include "platform/updater/minisign.hpp"
#include "update/signing.hpp"

namespace brimlow::platform {
namespace {

// Gives a view over the string's own bytes, not a copy, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class MinisignTest : public ::testing::Test {
 protected:
  // Two separate key pairs let a signature by the wrong key be tried. The 300,000-byte package has
  // a fixed byte pattern and is written to disk, because minisign signs files.
  void SetUp() override {
    auto made = test::make_signing_key(dir.path(), "release");
    auto other_made = test::make_signing_key(dir.path(), "other");
    ASSERT_TRUE(made && other_made) << "minisign is needed (scripts/setup installs it)";
    key = *made;
    other = *other_made;
    package = std::string(300'000, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 131 % 251);
    test::write_text(dir.path() / "brimlow", package);
  }

  // The outcome of checking `data` with `signature_text` against the key file `public_text`.
  std::expected<void, std::string> check(const std::string& public_text,
                                         const std::string& signature_text,
                                         const std::string& data) {
    // A key or signature that fails to parse returns that parse error. A case's expected text can
    // therefore come from any of the three steps.
    auto parsed_key = parse_minisign_public_key(public_text);
    if (!parsed_key) return std::unexpected(parsed_key.error());
    auto parsed_signature = parse_minisign_signature(signature_text);
    if (!parsed_signature) return std::unexpected(parsed_signature.error());
    return verify_minisign(*parsed_key, *parsed_signature, bytes_of(data));
  }

  test::TempDir dir;
  test::SigningKey key;
  test::SigningKey other;
  std::string package;
};

// Prehashed and legacy signatures of the unchanged package both pass, and so does the whole
// signature file given in base64. The public key is passed in base64 in every case.
TEST_F(MinisignTest, AcceptsOnlyUnalteredSignaturesOfTheTrustedKey) {
  auto prehashed = test::sign_file(key, dir.path() / "brimlow", test::SignatureForm::kPrehashed);
  auto legacy = test::sign_file(key, dir.path() / "brimlow", test::SignatureForm::kLegacy);
  auto foreign = test::sign_file(other, dir.path() / "brimlow", test::SignatureForm::kPrehashed);
  ASSERT_TRUE(prehashed && legacy && foreign);

  std::string altered_package = package;
  // Flipping one bit in the middle of the package is enough to fail both signature forms.
  altered_package[123'456] ^= 1;
  std::string altered_comment = *prehashed;
  // sign_file's default trusted comment begins with "timestamp:1", which is 11 characters. It is
  // swapped for text of the same length, so only the signed comment changes.
  altered_comment.replace(altered_comment.find("timestamp:1"), 11, "timestamp:2");
  // The search for the last newline starts before the final character, which skips the file's
  // trailing newline, so the cut removes the whole last line.
  const std::string truncated = prehashed->substr(0, prehashed->rfind('\n', prehashed->size() - 2));

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"prehashed", *prehashed, package, nullptr},
      {"prehashed, file in base64", test::base64(*prehashed), package, nullptr},
      {"legacy", *legacy, package, nullptr},
      {"another key", *foreign, package,
       "the update was signed with another key than the one this program trusts"},
      {"altered package", *prehashed, altered_package,
       "the update package does not match its signature"},
      {"altered package, legacy", *legacy, altered_package,
       "the update package does not match its signature"},
      {"altered trusted comment", altered_comment, package,
       "the signature's trusted comment has been altered"},
      {"truncated signature file", truncated, package,
       "the signature is not a minisign signature file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the release key is trusted here, and the foreign signature is checked against it.
    auto outcome = check(test::base64(key.public_file), c.signature, c.data);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.error);
    } else {
      EXPECT_TRUE(outcome) << outcome.error();
    }
  }
}

TEST_F(MinisignTest, HashFedInPiecesEqualsTheWholeHash) {
  auto prehashed = test::sign_file(key, dir.path() / "brimlow", test::SignatureForm::kPrehashed);
  ASSERT_TRUE(prehashed);
  MinisignHasher hasher;
  const auto data = bytes_of(package);
  // The package goes in as 65,537-byte pieces: four whole pieces and a last one of 37,852. This
  // shows the hash does not depend on how the data is cut.
  for (std::size_t at = 0; at < data.size(); at += 65'537) {
    hasher.update(data.subspan(at, std::min<std::size_t>(65'537, data.size() - at)));
  }
  const auto hash = hasher.finish();
  auto parsed_key = parse_minisign_public_key(key.public_file);
  auto signature = parse_minisign_signature(*prehashed);
  ASSERT_TRUE(parsed_key && signature);
  // The data is not read again when the hash is given.
  EXPECT_TRUE(verify_minisign(*parsed_key, *signature, {}, &hash));
}

// Empty text, a lone comment line, a comment with a four-character key line and a base64 text are
// each refused as a public key.
TEST(MinisignKey, RefusesWhatIsNotAPublicKey) {
  for (const char* text : {"", "untrusted comment: x\n", "untrusted comment: x\nRWQ=\n",
                           "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    EXPECT_FALSE(parse_minisign_public_key(text)) << text;
  }
}

}  // namespace
}  // namespace brimlow::platform
