// The version check: on request and once a day in the background.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "platform/http/http.hpp"
#include "platform/updater/http_get.hpp"
#include "product.hpp"
#include "settings/settings_file.hpp"
#include "update/update_hooks.hpp"
#include "update/update.hpp"
#include "update/update_manifest.hpp"
#include "update/version.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::update {
namespace {

// The background loop waits 20 seconds before its first pass and an hour between passes. A pass
// only checks once kCheckInterval has elapsed since the stored check, so a due check starts within
// about an hour.
constexpr auto kFirstPassDelay = std::chrono::seconds(20);
constexpr auto kPassInterval = std::chrono::seconds(3600);
constexpr std::uint64_t kCheckInterval = 86'400;  // seconds between two stored checks
constexpr auto kCheckTimeout = std::chrono::seconds(20);
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

std::string user_agent() { return fmt::format("{}/{}", kProductName, kProductVersion); }

// Plain HTTP is allowed only when an UpdaterSetup is registered with the loopback test transport;
// without a setup the request stays HTTPS only.
platform::Schemes schemes_of(shell::App& app) {
  auto* setup = app.try_state<UpdaterSetup>();
  return setup && setup->transport == UpdateTransport::kLoopbackTestHttp
             ? platform::Schemes::kHttpAndHttps
             : platform::Schemes::kHttpsOnly;
}

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Steps 3 to 7 of a check: the manifest's version, or the failure text.
std::expected<Version, std::string> fetch_manifest_version(shell::App& app, std::string_view url) {
  platform::HttpGetRequest request;
  request.url = std::string(url);
  request.headers = {{"Accept", "application/json"}};
  request.user_agent = user_agent();
  request.timeout = kCheckTimeout;
  request.schemes = schemes_of(app);
  // Redirects are held to the same schemes, so an HTTPS-only request cannot be redirected to plain
  // HTTP; the body is capped at 1 MiB.
  request.redirect_schemes = request.schemes;
  request.max_body = kMaxManifestBytes;
  auto answer = platform::http_get(request);
  // A failure to build the request keeps its own message, and a failure to send names the
  // unreachable address. Any other transport error is reported as a bad manifest.
  if (!answer) {
    if (answer.error().kind == platform::HttpError::Kind::kBuild) {
      return std::unexpected(answer.error().message);
    }
    if (answer.error().kind == platform::HttpError::Kind::kSend) {
      return std::unexpected(fmt::format("Cannot reach {}: {}", url, answer.error().message));
    }
    return std::unexpected(
        fmt::format("{} is not a version manifest: {}", url, answer.error().message));
  }
  // Any status outside 200–299, such as 404, fails with the status text even when a body arrived.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(
        fmt::format("{} answered {}", url, platform::http_status_text(answer->status)));
  }
  const std::string_view body(reinterpret_cast<const char*>(answer->body.data()),
                              answer->body.size());
  auto version_text = decode_version_manifest(body);
  if (!version_text) {
    return std::unexpected(
        fmt::format("{} is not a version manifest: {}.", url, version_text.error()));
  }
  return parse_version_text(*version_text);
}

// Leaves a phase that an install set meanwhile alone.
void end_checking(shell::App& app) {
  // Runs after every fetch, successful or not. The status is emitted only after the lock is
  // released, since building it reads the phase under this same mutex.
  auto& state = app.state<UpdateState>();
  {
    std::lock_guard lock(state.mutex);
    if (std::holds_alternative<PhaseInstalling>(state.phase)) return;
    state.phase = PhaseIdle{};
  }
  emit_update_status(app);
}

}  // namespace

bool background_check_due(std::int64_t now_seconds, std::uint64_t checked_at) {
  // A clock before 1970 never makes a check due. A stored time in the future counts as no time
  // elapsed, so nothing runs until the clock passes it by a day; with checked_at 1,000, a check is
  // due from now 87,400 on.
  if (now_seconds < 0) return false;
  const auto now = static_cast<std::uint64_t>(now_seconds);
  const std::uint64_t elapsed = now >= checked_at ? now - checked_at : 0;
  return elapsed >= kCheckInterval;
}

std::expected<std::optional<std::string>, std::string> run_update_check(
    shell::App& app, std::string_view manifest_url) {
  auto& state = app.state<UpdateState>();
  {
    // Refusal and the switch to checking under one hold: an install starting meanwhile is not
    // overwritten.
    std::lock_guard lock(state.mutex);
    if (std::holds_alternative<PhaseInstalling>(state.phase)) {
      return std::unexpected(std::string("An update is being installed."));
    }
    state.phase = PhaseChecking{};
  }
  emit_update_status(app);

  auto fetched = fetch_manifest_version(app, manifest_url);
  // The phase is ended before the result is examined, so a failed fetch also returns it to idle.
  end_checking(app);
  if (!fetched) return std::unexpected(fetched.error());

  auto running = parse_version_text(kProductVersion);
  // If the running version itself cannot be parsed, nothing counts as newer.
  const bool newer = running && *fetched > *running;
  std::optional<std::string> found;
  if (newer) found = fetched->text();

  auto* hooks = app.try_state<UpdateHooks>();
  // During a capture or recording the result is returned but not stored, emitted, put in the tray
  // or acted on.
  if (hooks && hooks->capture_or_recording && hooks->capture_or_recording(app)) return found;

  const std::int64_t now = unix_seconds_now();
  auto saved = settings::modify_settings(app, [&](settings::Settings& s) {
    // A negative clock is stored as 0, and the absence of a newer version is stored as an empty
    // text.
    s.update_checked_at = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    s.update_available = found.value_or("");
    return std::expected<void, std::string>();
  });
  if (!saved) return std::unexpected(saved.error());

  emit_update_status(app);
  if (hooks && hooks->set_tray_update) hooks->set_tray_update(app, found);
  if (found) {
    // auto_update is read from the settings the save returned. A newer version is then installed
    // without asking; otherwise the notice is opened.
    if (saved->auto_update) {
      start_update_install(app.shared_from_this(), manifest_url);
    } else {
      show_update_window(app);
    }
  }
  return found;
}

void update_check_loop(shell::AppHandle app) {
  const std::string url(kUpdateEndpoint);
  // The loop holds the application only while it checks, so that it never keeps it alive.
  std::weak_ptr<shell::App> weak = app;
  // Drops the strong handle at once, so between passes the loop keeps only the weak one.
  app.reset();
  std::this_thread::sleep_for(kFirstPassDelay);
  for (;;) {
    {
      shell::AppHandle held = weak.lock();
      if (!held) return;
      const settings::Settings snapshot = settings::settings_snapshot(*held);
      if (snapshot.check_updates &&
          background_check_due(unix_seconds_now(), snapshot.update_checked_at)) {
        if (auto checked = run_update_check(*held, url); !checked) {
          util::write_diagnostic("[update] ", checked.error());
        }
      }
    }
    // The strong handle held for the pass has gone out of scope before this sleep.
    std::this_thread::sleep_for(kPassInterval);
  }
}

std::expected<std::string, std::string> check_for_updates(shell::AppHandle app) {
  // Checks the built-in endpoint and answers the full status JSON, whether or not a newer version
  // was found.
  auto checked = run_update_check(*app, kUpdateEndpoint);
  if (!checked) return std::unexpected(checked.error());
  return write_update_status_json(update_status_snapshot(*app));
}

}  // namespace brimlow::update
