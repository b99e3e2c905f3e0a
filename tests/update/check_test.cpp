// The version check against a loopback server: what it stores, shows and announces.
#include <gtest/gtest.h>

#include "update/update_fixture.hpp"

namespace brimlow::test {
namespace {

// Takes the phase name out of each update:status payload. Its "phase" field is itself an object
// with a "phase" key, so a run reads as a list such as {"checking", "idle"}.
std::vector<std::string> phases(const std::vector<nlohmann::json>& statuses) {
  std::vector<std::string> out;
  for (const auto& s : statuses) out.push_back(s["phase"]["phase"]);
  return out;
}

// Changes one setting through the settings store and records a failure if the change is refused.
// ASSERT inside a void helper only returns from the helper, so the calling test goes on after a
// failure.
void set_auto_update(shell::App& app, bool on) {
  auto changed = settings::modify_settings(app, [on](settings::Settings& s) {
    s.auto_update = on;
    return std::expected<void, std::string>();
  });
  ASSERT_TRUE(changed);
}

// Automatic updates are turned off first so that a found version starts no install and only the
// check's own effects are seen. The manifest's " V1.3.0 " comes back trimmed and without the
// letter, as "1.3.0". That version reaches the stored setting, the tray hook once and the notice
// hook once.
TEST_F(UpdateTest, NewerVersionIsStoredShownAndAnnounced) {
  set_auto_update(*app, false);
  server.set("/version.json", 200, R"({"version":" V1.3.0 ","notes":"n"})");
  auto found = update::run_update_check(*app, manifest_url());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, "1.3.0");
  const auto live = settings::settings_snapshot(*app);
  EXPECT_EQ(live.update_available, "1.3.0");
  // Only a lower bound is checked, so any stored check time past it passes, while the zero of a
  // never-checked state fails.
  EXPECT_GT(live.update_checked_at, 1'700'000'000u);
  EXPECT_EQ(tray_versions, std::vector<std::string>{"1.3.0"});
  EXPECT_EQ(notices_opened, 1);
  const auto all = statuses();
  // A check that finds a version sends three status events, and the last one carries the version
  // in "available".
  EXPECT_EQ(phases(all), (std::vector<std::string>{"checking", "idle", "idle"}));
  EXPECT_EQ(all.back()["available"], "1.3.0");
  ASSERT_FALSE(server.requests().empty());
  // The first request the server saw must ask for JSON and must name the running version, 1.2.1,
  // in its agent header.
  EXPECT_NE(server.requests()[0].find("Accept: application/json"), std::string::npos);
  EXPECT_NE(server.requests()[0].find("User-Agent: Brimlow/1.2.1"), std::string::npos);

  // The same version again, now the running one: cleared, entry removed, nothing shown.
  server.set("/version.json", 200, R"(["1.2.1"])");
  found = update::run_update_check(*app, manifest_url());
  ASSERT_TRUE(found);
  // The check succeeds but finds nothing: the optional inside the result is empty.
  EXPECT_FALSE(*found);
  EXPECT_EQ(settings::settings_snapshot(*app).update_available, "");
  // The tray hook records an empty version as "(none)", so its last entry shows the tray was
  // cleared. The notice count stays at 1.
  EXPECT_EQ(tray_versions.back(), "(none)");
  EXPECT_EQ(notices_opened, 1);
}

// All four cases share one fixture, so settings and tray entries gather the effects of every
// failure before the final checks.
TEST_F(UpdateTest, FailedChecksStoreNothing) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    std::string error;
  } cases[] = {
      {"not found", 404, "", manifest_url() + " answered 404 Not Found"},
      {"not a manifest", 200, "<html>",
       manifest_url() + " is not a version manifest: it is not JSON."},
      {"a manifest without a version", 200, R"({"v":"1.3.0"})",
       manifest_url() + R"( is not a version manifest: it has no "version".)"},
      {"bad version", 200, R"({"version":"1.3"})",
       "bad version \"1.3\": unexpected end of input while parsing patch version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events pile up across cases, so only those sent after this count are compared. Each failed
    // check must add exactly checking, then idle.
    const auto before = statuses().size();
    server.set("/version.json", c.status, c.body);
    auto found = update::run_update_check(*app, manifest_url());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.error);
    const auto all = statuses();
    EXPECT_EQ(phases({all.begin() + static_cast<long>(before), all.end()}),
              (std::vector<std::string>{"checking", "idle"}));
  }
  // After four failures the settings still equal the defaults, so neither a version nor a check
  // time was stored, and the tray hook was never called.
  EXPECT_EQ(settings::settings_snapshot(*app), settings::default_settings());
  EXPECT_TRUE(tray_versions.empty());
}

TEST_F(UpdateTest, AnswerlessServerNamesTheAddressAndTheCause) {
  // Builds a chain of six redirects from /hop0, one more than the client follows, so the check
  // fails on redirects.
  for (int hop = 0; hop < 6; ++hop) {
    server.set("/hop" + std::to_string(hop),
               {302, std::make_shared<const std::string>(), true,
                server.url("/hop" + std::to_string(hop + 1))});
  }
  // The raw route answers with bare text and no HTTP head, and the reset route drops the
  // connection.
  server.set("/v09", test::LoopbackHttpServer::Route{.raw = "{\"version\":\"1.3.0\"}"});
  server.set("/reset", test::LoopbackHttpServer::Route{.reset = true});
  // Nothing answers on port 1 of loopback, so the first case fails when it connects.
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:1/version.json", "No connection could be made to the update server."},
      {server.url("/hop0"), "The update server redirected too many times."},
      // An answer without an HTTP head is the server's fault, not the address's scheme.
      {server.url("/v09"), "The update server's answer is not HTTP."},
      {server.url("/reset"), "The connection to the update server broke off."},
  };
  for (const auto& [url, cause] : cases) {
    auto found = update::run_update_check(*app, url);
    ASSERT_FALSE(found);
    // Each failure is a single sentence: "Cannot reach", then the address as given, then the
    // cause.
    EXPECT_EQ(found.error(), "Cannot reach " + url + ": " + cause);
  }
}

// While the busy hook reports a capture or recording, the check still returns the found version.
// It stores nothing, opens no notice and sends only checking and idle.
TEST_F(UpdateTest, CheckDuringACaptureOrAnInstallChangesNothing) {
  set_auto_update(*app, false);
  server.set("/version.json", 200, R"({"version":"1.3.0"})");
  busy = true;
  auto found = update::run_update_check(*app, manifest_url());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "1.3.0");
  EXPECT_EQ(settings::settings_snapshot(*app).update_checked_at, 0u);
  EXPECT_EQ(settings::settings_snapshot(*app).update_available, "");
  EXPECT_EQ(phases(statuses()), (std::vector<std::string>{"checking", "idle"}));
  EXPECT_EQ(notices_opened, 0);

  {
    // The phase is set directly under the state's mutex. The block releases the lock before the
    // check runs on the same state.
    auto& state = app->state<update::UpdateState>();
    std::lock_guard lock(state.mutex);
    state.phase = update::PhaseInstalling{10, 100};
  }
  const auto before = statuses().size();
  // With an install under way, the check is refused before it sends any status, and the install
  // phase is left as it was.
  found = update::run_update_check(*app, manifest_url());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "An update is being installed.");
  EXPECT_EQ(statuses().size(), before);
  EXPECT_TRUE(std::holds_alternative<update::PhaseInstalling>(update::read_update_phase(*app)));

  // Dismissing the notice meanwhile hides it and leaves the install alone.
  shell::WindowConfig notice;
  notice.label = "update";
  notice.visible = true;
  ASSERT_TRUE(app->create_window(notice));
  update::hide_update_notice(*app);
  EXPECT_FALSE(app->window_record("update")->visible);
  EXPECT_TRUE(std::holds_alternative<update::PhaseInstalling>(update::read_update_phase(*app)));
  EXPECT_EQ(statuses().size(), before);
}

TEST_F(UpdateTest, FreshStatusAndAutomaticInstall) {
  EXPECT_EQ(
      *update::update_status_json(*app),
      R"({"currentVersion":"1.2.1","available":"","checkedAt":0,"phase":{"phase":"idle"},"justUpdated":false})");
  // With autoUpdate (the default) a found version installs at once and restarts.
  publish(sample_package(1000), "1.3.0");
  auto found = update::run_update_check(*app, manifest_url());
  ASSERT_TRUE(found);
  // The install goes on after the check returns, so the test polls up to 2000 times at 5 ms, about
  // ten seconds, for the restart.
  for (int i = 0; i < 2000 && app->restart_count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(app->restart_count(), 1);
  const auto all = statuses();
  ASSERT_GE(all.size(), 4u);
  // The first three events belong to the check (checking, idle, idle, as in the first test), so
  // the fourth is the install starting.
  EXPECT_EQ(all[3]["phase"]["phase"], "installing");
}

}  // namespace
}  // namespace brimlow::test
