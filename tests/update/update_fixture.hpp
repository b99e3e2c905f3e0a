/*
 * Builds an in-memory app for each test with update and settings state, an updater setup that
 * trusts a freshly made key, and hooks that record notices, tray versions, busy answers and exit
 * calls into fields the tests read. publish() puts a manifest and a signed package on the loopback
 * server, statuses() replays the update:status events, and bin_names() lists the program's folder.
 * SetUp must run before any helper that touches the app.
 */
#pragma once
// The update area over the in-memory application: a configuration folder, the update and
// settings states, a loopback server for the manifest and the package, a key pair made now, and
// a copy of a program in a temporary folder for the updater to replace.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "settings/settings_file.hpp"
#include "shell/app.hpp"
#include "support/loopback_http.hpp"
#include "support/test_servers.hpp"
#include "update/update_hooks.hpp"
#include "update/signing.hpp"
#include "update/update.hpp"

namespace brimlow::test {

inline constexpr std::string_view kOldProgram = "#!/bin/sh\necho old\n";

class UpdateTest : public ::testing::Test {
 protected:
  // The server and key come first, so a missing tool fails before any app exists. The program is
  // written with mode 0755, so an update has a real executable to replace.
  void SetUp() override {
    ASSERT_TRUE(server.running());
    auto made = make_signing_key(dir.path(), "release");
    ASSERT_TRUE(made) << "minisign is needed (scripts/setup installs it)";
    key = *made;

    std::filesystem::create_directories(bin_dir());
    write_text(program(), kOldProgram);
    std::filesystem::permissions(program(), std::filesystem::perms(0755));

    app = std::make_shared<shell::MemoryApp>(dir.path() / "config");
    app->manage<update::UpdateState>();
    app->manage<settings::SettingsState>(settings::default_settings());
    update::UpdaterSetup setup;
    // The trusted key is the base64 of the whole public-key file.
    setup.pubkey = base64(key.public_file);
    setup.executable = program();
    setup.transport = update::UpdateTransport::kLoopbackTestHttp;
    app->manage<update::UpdaterSetup>(std::move(setup));
    update::UpdateHooks hooks;
    // The hooks count or record instead of showing anything. The tray hook logs an empty version
    // as "(none)", and the busy flag answers the capture-or-recording question.
    hooks.open_notice = [this](shell::App&) -> std::expected<void, std::string> {
      ++notices_opened;
      return {};
    };
    hooks.set_tray_update = [this](shell::App&, const std::optional<std::string>& version) {
      tray_versions.push_back(version.value_or("(none)"));
    };
    hooks.capture_or_recording = [this](shell::App&) { return busy.load(); };
    hooks.before_exit = [this](shell::App&) { ++before_exit_calls; };
    app->manage<update::UpdateHooks>(std::move(hooks));
  }

  std::filesystem::path bin_dir() const { return dir.path() / "bin"; }
  std::filesystem::path program() const { return bin_dir() / "brimlow"; }
  std::string manifest_url() const { return server.url("/version.json"); }

  // Serves `package` signed with `signer` in the form asked for, under a manifest of `version`.
  void publish(const std::string& package, const std::string& version = "9.0.0",
               SignatureForm form = SignatureForm::kPrehashed, bool content_length = true,
               const SigningKey* signer = nullptr, const std::string* signed_bytes = nullptr) {
    // signed_bytes lets the signature cover bytes other than those served, and signer lets another
    // key sign, so both mismatch paths can be reached. The manifest also lists a second platform
    // with an example.invalid address.
    const auto file = dir.path() / "package";
    write_text(file, signed_bytes ? *signed_bytes : package);
    auto signature = sign_file(signer ? *signer : key, file, form);
    ASSERT_TRUE(signature);
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "fixes"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server.url("/brimlow.bin")}, {"signature", base64(*signature)}}},
          {"darwin-aarch64", {{"url", "https://example.invalid/x"}, {"signature", "x"}}}}}};
    server.set("/version.json", 200, manifest.dump());
    // When content_length is false, the package is served without a Content-Length header.
    server.set("/brimlow.bin", 200, package, content_length);
  }

  // Parses every update:status event sent so far, in order. Earlier events are included, so
  // callers slice by a size they saved.
  std::vector<nlohmann::json> statuses() {
    std::vector<nlohmann::json> out;
    for (const auto& event : app->sent_events()) {
      if (event.name == "update:status") out.push_back(nlohmann::json::parse(event.payload_json));
    }
    return out;
  }

  // The names in the program's folder: the program alone, whatever happened.
  std::vector<std::string> bin_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(bin_dir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir;
  LoopbackHttpServer server;
  SigningKey key;
  std::shared_ptr<shell::MemoryApp> app;
  // The counters and the busy flag are atomic because the install goes on after run_update_check
  // returns, and its hooks may touch them while the test thread reads.
  std::atomic<int> notices_opened{0};
  std::atomic<int> before_exit_calls{0};
  std::atomic<bool> busy{false};
  std::vector<std::string> tray_versions;
};

inline std::string sample_package(std::size_t size) {
  std::string bytes(size, '\0');
  // Fills each byte with the low eight bits of (i * 7919) >> 3, so a given size always yields the
  // same package.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  return bytes;
}

}  // namespace brimlow::test
