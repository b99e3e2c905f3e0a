// The generated asset tables: every file of the page folder is found by the perfect hash and
// unpacks to its exact bytes, unknown keys are not found, and the script digests are the SHA-256
// of the scripts.

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "manifest/embedded_assets.hpp"
#include "shell/app_manifest.hpp"

namespace brimlow::manifest::fixture {
// Returns the table generated from the fixture folder; the FixtureAssetTable tests compare it with
// the files under BRIMLOW_FIXTURE_DIST and with fixed digests.
const shell::AssetTable& embedded_assets();
}

namespace {

using brimlow::shell::Asset;
using brimlow::shell::AssetTable;

// Every file under `dist`, by its key ("/" + path relative to the folder).
std::map<std::string, std::string> read_folder(const std::filesystem::path& dist) {
  std::map<std::string, std::string> files;
  // Walks subfolders too; only regular files become entries, so folders yield no key, and
  // generic_string keeps forward slashes, so dist/assets/a.js is keyed as "/assets/a.js".
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files["/" + entry.path().lexically_relative(dist).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

std::string unpack(const Asset& asset) {
  // The output is sized to the length the table records, so a stream that would decode to more
  // cannot fit and the call reports something other than success; one that decodes to fewer is
  // shortened by the resize below and caught by the callers' size checks.
  std::string out(asset.size, '\0');
  std::size_t out_size = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS) << asset.key;
  out.resize(out_size);
  return out;
}

// Computed here with libsodium's SHA-256 and base64, apart from the generator's code.
std::string policy_digest(const std::string& bytes) {
  // A 32-byte hash encodes to 44 base64 characters ending in one '=', and the ENCODED_LEN size
  // adds room for the terminating nul; the result is wrapped in single quotes after "sha256-", the
  // form the table's digest strings take.
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text) + "'";
}

struct PackedTable {
  // name labels the instance and its printed parameter; table is a function, so each test fetches
  // its table only when it runs.
  const char* name;
  const AssetTable& (*table)();
};

// Lets GoogleTest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const PackedTable& packed, std::ostream* out) { *out << packed.name; }

// Checked on the fixture table and on the program's own (whichever folder it was built from).
// The program's table is checked against itself only: web/dist may be rebuilt while tests run.
class AssetTableTest : public testing::TestWithParam<PackedTable> {};

TEST_P(AssetTableTest, EveryEntryIsFoundAndUnpacks) {
  const AssetTable& table = GetParam().table();
  ASSERT_FALSE(table.entries.empty());
  for (const Asset& asset : table.entries) {
    // Compares addresses, so the key must lead back to this very entry, not to an equal copy or
    // another entry with the same key.
    EXPECT_EQ(table.find(asset.key), &asset) << asset.key;
    EXPECT_EQ(unpack(asset).size(), asset.size) << asset.key;
  }
  ASSERT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(table.find("/index.html")->mime, "text/html");
}

TEST_P(AssetTableTest, KeysOutsideTheTableAreNotFound) {
  const AssetTable& table = GetParam().table();
  // Near misses of real keys: no leading slash, a shortened extension, a trailing slash, other
  // letter case and a parent step.
  std::vector<std::string> unknown = {"",
                                      "/",
                                      "index.html",
                                      "/index.htm",
                                      "/index.html/",
                                      "/INDEX.HTML",
                                      "/assets/missing.js",
                                      "/../index.html"};
  for (const Asset& asset : table.entries) {
    std::string key(asset.key);
    // Each real key also yields three neighbours that differ only at the end, e.g. "/index.html"
    // gives "/index.htmlx", "/index.htm" and "/index.htmq".
    unknown.push_back(key + "x");
    unknown.push_back(key.substr(0, key.size() - 1));
    // A last character already 'q' becomes 'r', so the changed key never equals the original.
    key.back() = key.back() == 'q' ? 'r' : 'q';
    unknown.push_back(key);
  }
  for (const auto& key : unknown) EXPECT_EQ(table.find(key), nullptr) << key;
}

TEST_P(AssetTableTest, ScriptDigestsAreTheSha256OfEachScript) {
  const AssetTable& table = GetParam().table();
  // A multiset keeps duplicates: two scripts with the same bytes give the same digest twice, and
  // the table must then list it twice as well.
  std::multiset<std::string> expected;
  for (const Asset& asset : table.entries) {
    if (asset.mime == "text/javascript") expected.insert(policy_digest(unpack(asset)));
  }
  ASSERT_FALSE(expected.empty());
  const std::multiset<std::string> digests(table.script_digests.begin(),
                                           table.script_digests.end());
  EXPECT_EQ(digests, expected);
}

INSTANTIATE_TEST_SUITE_P(
    PackedTables, AssetTableTest,
    testing::Values(PackedTable{"fixture", &brimlow::manifest::fixture::embedded_assets},
                    PackedTable{"program", &brimlow::manifest::embedded_assets}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FixtureAssetTable, HoldsEveryFileWithItsBytes) {
  const AssetTable& table = brimlow::manifest::fixture::embedded_assets();
  const auto files = read_folder(BRIMLOW_FIXTURE_DIST);
  // Equal counts, with every file found by its key, leave no room for entries beyond the folder's
  // files.
  ASSERT_EQ(table.entries.size(), files.size());
  for (const auto& [key, bytes] : files) {
    const Asset* asset = table.find(key);
    ASSERT_NE(asset, nullptr) << key;
    EXPECT_EQ(unpack(*asset), bytes) << key;
  }
}

// Known answers, worked out with sha256sum and base64 from the fixture files.
TEST(FixtureAssetTable, DigestsMatchKnownValues) {
  const AssetTable& table = brimlow::manifest::fixture::embedded_assets();
  // A set, so the check holds whatever order or repetition the table lists the digests in.
  const std::set<std::string_view> digests(table.script_digests.begin(),
                                           table.script_digests.end());
  EXPECT_EQ(digests, (std::set<std::string_view>{
                         "'sha256-FoqDMg9y7IitVeg2MXUnwB8AReL0QSLN8mEZFlWncWQ='",
                         "'sha256-SHSIiPAwcSgJ+fCzsjwjqogDCz89IlERYi0y3m7GQeg='",
                     }));

  std::map<std::string_view, std::vector<std::string_view>> pages;
  for (const auto& page : table.inline_script_digests) {
    pages[page.page].assign(page.digests.begin(), page.digests.end());
  }
  // Each page keeps its own list; index.html must appear with an empty one rather than be left
  // out.
  const std::map<std::string_view, std::vector<std::string_view>> expected = {
      {"/index.html", {}},
      {"/inline.html", {"'sha256-cKiYiHDH4ip5aX+Wx308ofDgletrkgyNtIEFJd2v0ss='"}},
  };
  EXPECT_EQ(pages, expected);
}

TEST(FixtureAssetTable, ContentTypesFollowTheExtension) {
  const AssetTable& table = brimlow::manifest::fixture::embedded_assets();
  const std::map<std::string_view, std::string_view> expected = {
      {"/index.html", "text/html"},
      {"/assets/index-Fx7a2Qm9.js", "text/javascript"},
      {"/assets/index-C3sv8LpQ.css", "text/css"},
      {"/assets/logo-Ab3dE9x_.svg", "image/svg+xml"},
      {"/assets/mark-Qw3rTy12.png", "image/png"},
  };
  for (const auto& [key, mime] : expected) {
    const Asset* asset = table.find(key);
    ASSERT_NE(asset, nullptr) << key;
    EXPECT_EQ(asset->mime, mime) << key;
  }
}

}  // namespace
