// Download and install: the install thread, the updater it drives and the progress it reports.
#include <fmt/format.h>

#include <chrono>

#include "platform/updater/updater.hpp"
#include "platform/url/url.hpp"
#include "product.hpp"
#include "update/update_hooks.hpp"
#include "update/update.hpp"
#include "update/update_manifest.hpp"
#include "update/version.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace brimlow::update {
namespace {

// Each request of the updater may take 20 seconds; the package download gets 15 minutes, set on
// the release once it is known.
constexpr auto kRequestTimeout = std::chrono::seconds(20);
constexpr auto kDownloadTimeout = std::chrono::seconds(900);

std::string no_automatic_update_text() {
  // Names the site by its host when kSiteUrl parses, and quotes kSiteUrl whole otherwise.
  auto site = platform::parse_absolute_url(kSiteUrl);
  return fmt::format(
      "There is no automatic update for this platform yet. Get the new version from {}.",
      site ? site->host : std::string(kSiteUrl));
}

std::string update_error_message(const platform::UpdaterError& error) {
  using Kind = platform::UpdaterError::Kind;
  // Manifest and platform problems all end in the same advice to visit the site; only kOther
  // passes the updater's own message to the user.
  switch (error.kind) {
    case Kind::kReleaseFormat:
    case Kind::kNoValidManifest:
    case Kind::kNoPlatform:
      // The user is sent to the web site; what was wrong stays for the debug trace.
      util::debug_line(fmt::format("updater: {}", error.message));
      return no_automatic_update_text();
    case Kind::kOther: break;
  }
  return error.message;
}

void update_install_thread(shell::AppHandle app, std::string manifest_url) {
  auto installed = download_and_install_update(*app, manifest_url);
  // On success the program restarts and the phase is left at installing. On failure, the failed
  // phase lets later checks and installs run again, and the notice shows the error.
  if (installed) {
    util::write_diagnostic("[update] ", fmt::format("installed {}, restarting", *installed));
    app->restart();
    return;
  }
  util::write_diagnostic("[update] ", installed.error());
  set_update_phase(*app, PhaseFailed{installed.error()});
  show_update_window(*app);
}

}  // namespace

std::expected<std::string, std::string> download_and_install_update(shell::App& app,
                                                                    std::string_view manifest_url) {
  // The rejected address is quoted with its control characters escaped.
  if (!platform::parse_absolute_url(manifest_url)) {
    return std::unexpected(fmt::format("the update address {} is not a valid URL",
                                       util::escape_control(manifest_url)));
  }
  auto* setup = app.try_state<UpdaterSetup>();
  // Without the registered setup there is no public key or target to give the updater.
  if (!setup) return std::unexpected(std::string("the updater is not available"));
  auto* hooks = app.try_state<UpdateHooks>();

  platform::UpdaterOptions options;
  options.endpoints = {std::string(manifest_url)};
  options.pubkey = setup->pubkey;
  options.user_agent = fmt::format("{}/{}", kProductName, kProductVersion);
  options.request_timeout = kRequestTimeout;
  options.target = setup->executable;
  options.schemes = setup->transport == UpdateTransport::kLoopbackTestHttp
                        ? platform::Schemes::kHttpAndHttps
                        : platform::Schemes::kHttpsOnly;
  // The running version is parsed once, when the option is built; if it does not parse, no release
  // counts as newer.
  options.is_newer = [running = parse_version_text(kProductVersion)](std::string_view text) {
    auto version = parse_version_text(text);
    return running && version && *version > *running;
  };
  if (hooks && hooks->before_exit) {
    // Captures the app by reference and the hooks by pointer; both must outlive the updater, a
    // local that ends with this function.
    options.before_exit = [&app, hooks] { hooks->before_exit(app); };
  }
  auto updater = platform::Updater::build(std::move(options));
  if (!updater) return std::unexpected(update_error_message(updater.error()));

  auto release = updater->check();
  if (!release) return std::unexpected(update_error_message(release.error()));
  // The check found no newer release.
  if (!*release) return std::unexpected(fmt::format("{} is already up to date.", kProductName));
  (*release)->download_timeout = kDownloadTimeout;

  ProgressRule rule;
  // Reports at most once per ProgressRule::kStep bytes, each time replacing the phase and emitting
  // the status; an unknown total becomes 0.
  auto progress = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    if (auto report = rule.add(chunk)) {
      set_update_phase(app, PhaseInstalling{*report, total.value_or(0)});
    }
  };
  if (auto done = updater->download_and_install(**release, progress); !done) {
    return std::unexpected(update_error_message(done.error()));
  }
  return (*release)->version;
}

void start_update_install(shell::AppHandle app, std::string_view manifest_url) {
  auto& state = app->state<UpdateState>();
  {
    std::lock_guard lock(state.mutex);
    // Checked and set under one hold, so two calls cannot both launch an install thread.
    if (std::holds_alternative<PhaseInstalling>(state.phase)) return;
    state.phase = PhaseInstalling{};
  }
  emit_update_status(*app);
  show_update_window(*app);
  auto started = util::start_thread(
      "the update", [app, url = std::string(manifest_url)] { update_install_thread(app, url); });
  if (!started) {
    // Left at installing, the phase would refuse every later check and install.
    util::write_diagnostic("[update] ", started.error());
    set_update_phase(*app, PhaseFailed{started.error()});
    show_update_window(*app);
  }
}

}  // namespace brimlow::update
