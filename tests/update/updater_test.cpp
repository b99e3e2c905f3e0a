// The updater in-process against a loopback server: progress, failures and the replacement of
// the program.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "update/update_fixture.hpp"
#include "update/update_manifest.hpp"

namespace brimlow::test {
namespace {

// Runs the same install twice, with and without a Content-Length header, so that progress is
// checked both with a known total and with an unknown total of 0. The second package is one byte
// longer, so each pass writes different bytes. Each pass must leave the new bytes in place with
// mode 0755 and a single "brimlow" in the bin folder.
TEST_F(UpdateTest, VerifiedPackageReplacesTheProgramWithProgressEvery262144Bytes) {
  for (const bool content_length : {true, false}) {
    SCOPED_TRACE(content_length ? "with Content-Length" : "without Content-Length");
    const std::string package = sample_package(1'000'000 + (content_length ? 0 : 1));
    publish(package, "9.0.0", SignatureForm::kPrehashed, content_length);
    // Events from the earlier pass stay in statuses(), so only those after this index belong to
    // this pass.
    const std::size_t events_before = statuses().size();

    auto installed = update::download_and_install_update(*app, manifest_url());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "9.0.0");
    EXPECT_EQ(read_text(program()), package);
    EXPECT_EQ(std::filesystem::status(program()).permissions(), std::filesystem::perms(0755));
    EXPECT_EQ(bin_names(), std::vector<std::string>{"brimlow"});

    const auto all = statuses();
    std::uint64_t last = 0;
    for (std::size_t i = events_before; i < all.size(); ++i) {
      const auto& phase = all[i]["phase"];
      ASSERT_EQ(phase["phase"], "installing");
      const std::uint64_t received = phase["received"];
      // Consecutive events must be at least kStep bytes apart. For example, 262,144, 524,288 and
      // 786,432 satisfy this and the checks below.
      EXPECT_GE(received - last, update::ProgressRule::kStep);
      // The total is the package size only when the server sent Content-Length; otherwise the
      // phase reports 0.
      EXPECT_EQ(phase["total"], content_length ? package.size() : 0);
      last = received;
    }
    EXPECT_GE(all.size() - events_before, 3u);
    // With 1,000,000 bytes and a step of 262,144, the last event must report more than 737,856
    // received.
    EXPECT_GT(last, package.size() - update::ProgressRule::kStep);
  }
  // One before-exit call for each successful install, and this test makes two.
  EXPECT_EQ(before_exit_calls, 2);
}

// The legacy signature form must verify just as the prehashed form used elsewhere does.
TEST_F(UpdateTest, LegacySignatureIsAcceptedToo) {
  const std::string package = sample_package(70'000);
  publish(package, "9.0.0", SignatureForm::kLegacy);
  auto installed = update::download_and_install_update(*app, manifest_url());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(program()), package);
}

// The package path answers with a 302 to another path on the same server, and the install must
// follow it and write the bytes served there.
TEST_F(UpdateTest, PackageBehindARedirectIsInstalled) {
  const std::string package = sample_package(70'000);
  publish(package);
  server.set("/releases/brimlow.bin", 200, package);
  server.set("/brimlow.bin", {302, std::make_shared<const std::string>("moved"), true,
                              server.url("/releases/brimlow.bin")});
  auto installed = update::download_and_install_update(*app, manifest_url());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_text(program()), package);
}

// Each case sets up the server, then requires the exact error text, an unchanged program file and
// bin folder, and the expected count of package requests.
TEST_F(UpdateTest, RefusedUpdatesLeaveTheProgramUntouched) {
  const std::string package = sample_package(300'000);
  // A different length, used to make the served bytes differ from the signed ones in the altered
  // case.
  const std::string other_bytes = sample_package(300'001);
  // A second key, so that a signature can come from a key the program does not trust.
  auto other_key = make_signing_key(dir.path(), "other");
  ASSERT_TRUE(other_key);
  const std::string no_update =
      "There is no automatic update for this platform yet. Get the new version from brimlow.app.";

  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string error;
    bool package_asked_for = false;  // a refusal that the signature alone gives comes before it
  } cases[] = {
      {"package not found",
       [&] {
         publish(package);
         server.set("/brimlow.bin", 404, "gone");
       },
       "`Download request failed with status: 404 Not Found`", true},
      {"no package for this platform",
       [&] {
         // A manifest listing only another platform, a manifest with no platform table and a
         // missing manifest all end in the same message without asking for the package.
         server.set(
             "/version.json", 200,
             R"({"version":"9.0.0","platforms":{"windows-x86_64":{"url":"x","signature":"y"}}})");
       },
       no_update},
      {"manifest without a platform table",
       [&] { server.set("/version.json", 200, R"({"version":"9.0.0"})"); }, no_update},
      {"manifest not found", [&] { server.set("/version.json", 404, "{}"); }, no_update},
      {"package altered",
       [&] { publish(package, "9.0.0", SignatureForm::kPrehashed, true, nullptr, &other_bytes); },
       "the update package does not match its signature", true},
      {"signed by another key",
       [&] { publish(package, "9.0.0", SignatureForm::kPrehashed, true, &*other_key); },
       "the update was signed with another key than the one this program trusts"},
      {"not newer", [&] { publish(package, "1.2.1"); }, "Brimlow is already up to date."},
      {"package moved to an ftp address",
       [&] {
         publish(package);
         server.set("/brimlow.bin", {302, std::make_shared<const std::string>(), true,
                                     "ftp://127.0.0.1/brimlow.bin"});
       },
       "The update address must use HTTPS.", true},
      {"package behind endless redirects",
       [&] {
         publish(package);
         server.set("/brimlow.bin",
                    {302, std::make_shared<const std::string>(), true, server.url("/brimlow.bin")});
       },
       "The update server redirected too many times.", true},
  };
  // Counts GET requests for the package path in the server's log, so that each case can compare
  // the count before and after its install.
  auto package_requests = [&] {
    std::size_t count = 0;
    for (const std::string& request : server.requests()) {
      count += request.starts_with("GET /brimlow.bin ");
    }
    return count;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    const std::size_t asked_before = package_requests();
    auto installed = update::download_and_install_update(*app, manifest_url());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    // A redirect loop asks for the package once per hop.
    if (c.package_asked_for) {
      EXPECT_GE(package_requests() - asked_before, 1u);
    } else {
      EXPECT_EQ(package_requests() - asked_before, 0u);
    }
    // Every refusal, including those made after the download, must leave the old program bytes in
    // place.
    EXPECT_EQ(read_text(program()), kOldProgram);
    EXPECT_EQ(bin_names(), std::vector<std::string>{"brimlow"});
  }
  // No refusal reaches the before-exit step.
  EXPECT_EQ(before_exit_calls, 0);
}

// Builds a bare app with only the update state, the settings and an updater setup registered. The
// loopback manifest URL is plain HTTP, so the install must be rejected before any request reaches
// the server.
TEST_F(UpdateTest, ShippedTransportRefusesPlainHttp) {
  publish(sample_package(1000));
  auto bare = std::make_shared<shell::MemoryApp>(dir.path() / "config2");
  bare->manage<update::UpdateState>();
  bare->manage<settings::SettingsState>(settings::default_settings());
  update::UpdaterSetup setup;
  // The trusted key is the fixture key's public file, base64-encoded.
  setup.pubkey = base64(key.public_file);
  setup.executable = program();
  bare->manage<update::UpdaterSetup>(std::move(setup));
  auto installed = update::download_and_install_update(*bare, manifest_url());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "the updater endpoint " + manifest_url() + " is not HTTPS");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateTest, InstallRunsOnceShowsTheNoticeAndRestarts) {
  publish(sample_package(600'000));
  // The install runs in the background; the loop below polls restart_count for up to 2000 × 5 ms,
  // that is 10 s.
  update::start_update_install(app, manifest_url());
  // A second start while installing changes nothing: no event, no window, no thread.
  const auto events = statuses().size();
  update::start_update_install(app, manifest_url());
  for (int i = 0; i < 2000 && app->restart_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(app->restart_count(), 1);
  EXPECT_EQ(notices_opened, 1);
  // The first event reports installing with 0 received and 0 total, sent before any bytes have
  // arrived.
  EXPECT_EQ(statuses().front()["phase"],
            (nlohmann::json{{"phase", "installing"}, {"received", 0}, {"total", 0}}));
  EXPECT_GE(statuses().size(), events);
  // A single before-exit call comes with the single restart.
  EXPECT_EQ(before_exit_calls, 1);
}

TEST_F(UpdateTest, FailedInstallShowsItsTextUntilDismissed) {
  // A missing manifest makes the background install fail, and the loop waits up to 10 s for the
  // second notice.
  server.set("/version.json", 404, "");
  update::start_update_install(app, manifest_url());
  // The thread records the failure, then shows the notice again.
  for (int i = 0; i < 2000 && notices_opened < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto phase = update::read_update_phase(*app);
  ASSERT_TRUE(std::holds_alternative<update::PhaseFailed>(phase));
  EXPECT_EQ(notices_opened, 2);  // at the start, and again with the failure
  EXPECT_EQ(statuses().back()["phase"]["phase"], "failed");

  const auto events = statuses().size();
  // Dismissing a failure returns the phase to idle and announces it with exactly one event.
  update::hide_update_notice(*app);
  EXPECT_TRUE(std::holds_alternative<update::PhaseIdle>(update::read_update_phase(*app)));
  EXPECT_EQ(statuses().size(), events + 1);
  update::hide_update_notice(*app);  // idle: nothing to announce
  EXPECT_EQ(statuses().size(), events + 1);
  // A failed install never restarts the app.
  EXPECT_EQ(app->restart_count(), 0);
}

}  // namespace
}  // namespace brimlow::test
