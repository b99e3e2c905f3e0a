// A Quit and the links the history could not keep: one more try to keep each in the list of
// shares, and word of each one that leaves with the program, which alone knew its delete token.
#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "desktop/user_notices.hpp"
#include "share/share.hpp"
#include "util/diagnostics.hpp"
#include "util/thread.hpp"

namespace brimlow::share {
namespace {

struct Unkept {
  SharedLink link;
  std::string why;
};

std::vector<SharedLink> held_links(shell::App& app) {
  auto& state = app.state<ShareState>();
  std::lock_guard lock(state.notice_mutex);
  return state.unkept_links;
}

// Oldest first, each at the front of the list in turn. Those kept are held no more. Once the Quit
// has given up waiting (`given_up`), no further link is written: it has been named as lost.
std::vector<Unkept> keep_held_links(shell::App& app, const std::atomic<bool>& given_up) {
  std::vector<Unkept> unkept;
  for (SharedLink& link : held_links(app)) {
    if (given_up) break;
    if (auto kept = keep_in_share_history(app, link, given_up); !kept) {
      unkept.push_back({std::move(link), kept.error()});
    } else {
      forget_unkept_link(app, link.id);
    }
  }
  return unkept;
}

// The expiry as a reader takes it in ("2099-01-01 00:00 UTC"); nothing when the server's text is
// no date. The text itself is the server's, so it is not repeated.
std::optional<std::string> expiry_text(const std::string& expires_at) {
  const auto seconds = parse_rfc3339(expires_at);
  if (!seconds) return std::nullopt;
  const auto when = static_cast<std::time_t>(*seconds);
  std::tm utc{};
  if (!::gmtime_r(&when, &utc)) return std::nullopt;
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc) == 0) return std::nullopt;
  return std::string(text);
}

std::string seconds_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(duration.count()) / 1000);
}

// Its address and expiry; its delete token never leaves the program.
void name_unkept(shell::App& app, const Unkept& unkept) {
  const auto expiry = expiry_text(unkept.link.expires_at);
  const std::string words = fmt::format(
      "Brimlow is quitting: the link {} ({}) could not be kept in the list of shares ({}); it "
      "stays on the server until {} and cannot be deleted from Brimlow.",
      unkept.link.share_url, expiry ? "expires " + *expiry : std::string("expiry unknown"),
      unkept.why, expiry ? std::string("then") : std::string("it expires"));
  util::write_diagnostic("[share] ", words);
  if (auto* notices = app.try_state<desktop::UserNotices>(); notices && notices->tell) {
    notices->tell("Link not kept", words);
  }
}

}  // namespace

void keep_held_links_for_exit(shell::AppHandle app, std::chrono::milliseconds bound) {
  if (!holds_unkept_links(*app)) return;
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::vector<Unkept>> unkept;
    std::atomic<bool> given_up{false};
  };
  auto done = std::make_shared<Done>();
  auto keep = [app, done] {
    auto unkept = keep_held_links(*app, done->given_up);
    {
      std::lock_guard lock(done->mutex);
      done->unkept = std::move(unkept);
    }
    done->changed.notify_all();
  };
  std::vector<Unkept> unkept;
  auto name_held = [&](const std::string& why) {
    for (SharedLink& link : held_links(*app)) unkept.push_back({std::move(link), why});
  };
  // A write on a file system that hangs must not hold the end: what is still held then is named.
  if (auto started = util::start_thread("a thread", std::move(keep)); !started) {
    name_held(started.error());
  } else {
    std::unique_lock lock(done->mutex);
    if (done->changed.wait_for(lock, bound, [&] { return done->unkept.has_value(); })) {
      unkept = std::move(*done->unkept);
    } else {
      done->given_up = true;
      lock.unlock();
      name_held(fmt::format("its write did not end within {}", seconds_text(bound)));
    }
  }
  for (const Unkept& each : unkept) name_unkept(*app, each);
}

}  // namespace brimlow::share
