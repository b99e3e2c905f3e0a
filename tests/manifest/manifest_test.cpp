// The manifest built at start-up: the settings window, the exact policy, the capability, the
// updater key, and the checks that make an inconsistent manifest a start-up error.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "manifest/embedded_assets.hpp"
#include "manifest/program_manifest.hpp"
#include "manifest/stack_thread.hpp"
#include "product.hpp"

namespace {

using brimlow::manifest::build_manifest;
using brimlow::manifest::embedded_assets;
using brimlow::manifest::validate_manifest;
using brimlow::shell::AppManifest;

// A failed build is reported through EXPECT and yields an empty manifest, so each caller's own
// checks fail instead of the test aborting on value().
AppManifest built() {
  auto manifest = build_manifest(embedded_assets());
  EXPECT_TRUE(manifest.has_value()) << manifest.error();
  return manifest.value_or(AppManifest{});
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

std::string from_base64(std::string_view text) {
  // Decoded bytes never outnumber the base64 text, so its length bounds the buffer; on a decoding
  // error the result is empty, which makes the checks that follow fail.
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  bytes.resize(length);
  return bytes;
}

TEST(Manifest, PackageFactsAndSettingsWindow) {
  const AppManifest manifest = built();
  EXPECT_EQ(manifest.product_name, "Brimlow");
  EXPECT_EQ(manifest.version, "1.2.1");
  EXPECT_EQ(manifest.identifier, "com.brimlow");
  EXPECT_EQ(manifest.short_name, "brimlow");

  // Only the settings window is declared up front; it starts hidden and centred, with no fixed x.
  ASSERT_EQ(manifest.windows.size(), 1u);
  const auto& window = manifest.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.title, "Brimlow Settings");
  EXPECT_EQ(window.width, 540);
  EXPECT_EQ(window.height, 720);
  EXPECT_EQ(window.min_width, 480);
  EXPECT_EQ(window.min_height, 560);
  EXPECT_TRUE(window.centered);
  EXPECT_FALSE(window.x.has_value());
  EXPECT_FALSE(window.visible);

  // Compares data pointers: the manifest must use the embedded entries' storage itself, and a
  // copied table would fail.
  EXPECT_EQ(manifest.assets.entries.data(), embedded_assets().entries.data());
  // A 32 by 32 icon at 4 bytes per pixel is 4096 bytes, and at least one byte must be nonzero.
  EXPECT_EQ(manifest.default_icon_rgba.size(), 32u * 32u * 4u);
  EXPECT_TRUE(std::ranges::any_of(manifest.default_icon_rgba, [](auto byte) { return byte; }));
}

TEST(Manifest, PolicyIsExact) {
  const std::string policy = built().content_security_policy;
  // An exact match, so any added, dropped or reordered source or directive fails the test.
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
            "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'");
  EXPECT_EQ(policy.size(), 158u);
}

TEST(Manifest, CapabilityGrantsPageOperationsOnly) {
  const auto capability = built().capability;
  // The list is compared in order, and overlay windows are covered by the single pattern
  // overlay-*.
  EXPECT_EQ(capability.windows, (std::vector<std::string>{"editor", "main", "recorder", "share",
                                                          "update", "welcome", "overlay-*"}));
  for (const char* used : {"window.set_focus", "window.set_title", "window.close",
                           "opener.open_url", "dialog.open_folder"}) {
    EXPECT_TRUE(contains(capability.permissions, used)) << used;
  }
  // What stays with native code: no area of it, nor these operations, may be granted.
  for (const auto& permission : capability.permissions) {
    // Any permission beginning with one of these prefixes fails, whatever operation follows the
    // dot.
    for (const char* area : {"clipboard.", "global_shortcut.", "autostart.", "updater.", "shell.",
                             "fs.", "process."}) {
      EXPECT_FALSE(permission.starts_with(area)) << permission;
    }
  }
  // Operations from granted areas that must still be absent, such as creating windows, moving them
  // or saving through a dialog.
  for (const char* refused :
       {"window.create", "webview.create", "window.set_position", "window.set_decorations",
        "window.set_always_on_top", "dialog.save", "dialog.message", "dialog.ask",
        "opener.open_path", "opener.reveal_item_in_dir"}) {
    EXPECT_FALSE(contains(capability.permissions, refused)) << refused;
  }
  EXPECT_EQ(capability.open_url_scope,
            (std::vector<std::string>{"https://brimlow.app", "https://brimlow.app/*"}));
}

TEST(Manifest, UpdaterUsesOurMinisignKey) {
  const auto updater = built().updater;
  EXPECT_EQ(updater.endpoints, std::vector<std::string>{std::string(brimlow::kUpdateEndpoint)});
  EXPECT_EQ(updater.install_mode, "passive");
  // 152 characters of base64 carry at most 114 bytes of key file.
  ASSERT_EQ(updater.pubkey.size(), 152u);

  // A minisign public-key file: a comment naming the key id, then "Ed", the id and the key.
  const std::string file = from_base64(updater.pubkey);
  const auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string comment = file.substr(0, newline);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(comment.starts_with(prefix)) << comment;
  ASSERT_TRUE(file.ends_with("\n"));
  // Takes the text between the first newline and the final one: for a 100-byte file with its first
  // newline at 60, substr(61, 38) spans bytes 61 to 98 and leaves out byte 99.
  const std::string key = from_base64(file.substr(newline + 1, file.size() - newline - 2));
  // The decoded key line is 42 bytes: 2 for "Ed", 8 for the key id, and the 32 left for the key
  // itself.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  unsigned long long id = 0;
  // Bytes 2 to 9 are read as a little-endian number: byte 9 ends up most significant, so bytes 01
  // 02 ... 08 give 0x0807060504030201.
  for (int i = 9; i >= 2; --i) id = id << 8 | static_cast<unsigned char>(key[i]);
  char id_text[17];
  // Sixteen upper-case hex digits with leading zeros, plus the nul that sizes id_text at 17.
  std::snprintf(id_text, sizeof id_text, "%016llX", id);
  EXPECT_EQ(comment.substr(prefix.size()), id_text);
}

TEST(Manifest, InconsistentVersionOrAddressIsRefused) {
  struct Case {
    const char* version;
    const char* endpoint;
    const char* scope;
    bool valid;
  };
  // The first two rows pass; every later row breaks one field against otherwise valid values: a
  // version missing its patch number, a leading zero, an empty pre-release or build part, a
  // numeric pre-release with a leading zero, a "v" prefix or no version; plain http, an empty
  // host, user info, a query or no scheme in the endpoint; a fragment or a non-https scheme in the
  // scope.
  const Case cases[] = {
      {"1.2.1", "https://updates.brimlow.app/version.json", "https://brimlow.app/*", true},
      {"1.0.0-beta.2+build.7", "https://brimlow.app", "https://brimlow.app", true},
      {"1.2", "https://brimlow.app", "https://brimlow.app", false},
      {"01.2.1", "https://brimlow.app", "https://brimlow.app", false},
      {"1.2.1-", "https://brimlow.app", "https://brimlow.app", false},
      {"1.2.1-01", "https://brimlow.app", "https://brimlow.app", false},
      {"1.2.1+", "https://brimlow.app", "https://brimlow.app", false},
      {"v1.2.1", "https://brimlow.app", "https://brimlow.app", false},
      {"", "https://brimlow.app", "https://brimlow.app", false},
      {"1.2.1", "http://updates.brimlow.app/version.json", "https://brimlow.app", false},
      {"1.2.1", "https://", "https://brimlow.app", false},
      {"1.2.1", "https://user@updates.brimlow.app/version.json", "https://brimlow.app", false},
      {"1.2.1", "https://updates.brimlow.app/version.json?x=1", "https://brimlow.app", false},
      {"1.2.1", "updates.brimlow.app/version.json", "https://brimlow.app", false},
      {"1.2.1", "https://brimlow.app", "https://brimlow.app/#*", false},
      {"1.2.1", "https://brimlow.app", "ftp://brimlow.app/*", false},
  };
  for (const auto& c : cases) {
    // Starts each case from a freshly built manifest so that only the three fields differ from a
    // valid one.
    AppManifest manifest = built();
    manifest.version = c.version;
    manifest.updater.endpoints = {c.endpoint};
    manifest.capability.open_url_scope = {c.scope};
    const auto result = validate_manifest(manifest);
    EXPECT_EQ(result.has_value(), c.valid) << c.version << " " << c.endpoint << " " << c.scope;
    if (!result) {
      EXPECT_NE(result.error().find("application manifest"), std::string::npos);
    }
  }
}

TEST(ManifestThread, RunsOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  // The callback runs on a thread made with the requested stack; an ASSERT failing inside it only
  // returns from the lambda, leaving stack at zero so the later check fails.
  auto ran = brimlow::manifest::run_with_stack(brimlow::manifest::kManifestStackBytes, [&] {
    other_thread = !pthread_equal(caller, pthread_self());
    pthread_attr_t attr;
    // pthread_getattr_np is a GNU extension that reports the running thread's actual attributes,
    // including the stack size it was given.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(other_thread);
  // 8 << 20 is 8,388,608 bytes, eight mebibytes.
  EXPECT_GE(stack, std::size_t{8} << 20);

  // The same build as built(), run through the big-stack helper, must give the one-window manifest
  // too.
  auto manifest = brimlow::manifest::build_manifest_on_big_stack(embedded_assets());
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->windows.size(), 1u);
}

}  // namespace
