#pragma once
// What the rest of the program calls of sharing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "share/errors.hpp"
#include "share/history.hpp"
#include "share/protocol.hpp"
#include "share/state.hpp"
#include "shell/app.hpp"
#include "util/geometry.hpp"

namespace brimlow::share {

inline constexpr std::chrono::seconds kUploadTimeLimit{600};
inline constexpr double kNoticeWidth = 480;
inline constexpr double kNoticeHeight = 216;
// A link the history could not keep adds a paragraph saying why, naming the configuration folder,
// and older such links a list with a Delete each: the notice's least height while it holds any.
// It grows to what its page measures (fit_share_notice).
inline constexpr double kUnkeptNoticeHeight = 296;

void set_pending_anchor(shell::App& app, std::optional<util::Anchor> anchor);
std::optional<util::Anchor> take_pending_anchor(shell::App& app);
// Whether the share notice must stay, for it holds links the history could not keep (logged with
// `when`, which names the way it was to go).
bool share_notice_stays(shell::App& app, std::string_view when);
// The share notice lost the focus: hides it once the user has clicked into it, unless it must stay.
void on_share_focus_lost(shell::App& app);
// The held link that the history could not keep, when its id is `id`; and its removal.
std::optional<SharedLink> unkept_link(shell::App& app, std::string_view id);
void forget_unkept_link(shell::App& app, std::string_view id);
// Whether the notice holds any link the history could not keep.
bool holds_unkept_links(shell::App& app);

// How long a Quit waits for the held links to reach the list of shares.
inline constexpr std::chrono::milliseconds kExitKeepBound{2'000};
// At a Quit: tries once more to keep each held link in the list of shares, oldest first, so the
// newest ends at the front; one kept is held no more. Each one still not kept, or not kept within
// `bound` (a hung file system), is named on standard error and in a desktop notification, with its
// address and expiry, never its delete token. Waits at most `bound`: never on the main thread.
void keep_held_links_for_exit(shell::AppHandle app,
                              std::chrono::milliseconds bound = kExitKeepBound);

// Makes `outcome` the pending one, holds `unkept` beside the links held already, announces it with
// "share:notice" (its UploadOutcome with the older held links as "held") and ends the engagement
// with the older outcome. Whether the notice holds any link now, the outcome's own or an older one.
bool set_share_outcome(shell::App& app, nlohmann::ordered_json outcome,
                       const std::optional<SharedLink>& unkept);

// The upload protocol under a time bound (600 s unless a test asks for less).
std::expected<SharedLink, ShareError> upload_with_time_limit(
    shell::AppHandle app, const UploadRequest& request,
    std::chrono::milliseconds bound = kUploadTimeLimit);
// Tells the user: clipboard, pending notice, "share:notice" and the "share" window. Gives the view
// of the new link or the same error.
std::expected<nlohmann::ordered_json, ShareError> finish_upload(
    shell::App& app, const std::expected<SharedLink, ShareError>& result,
    std::optional<util::Anchor> anchor);

// Another program destroyed the notice's window, which the shell made anew, hidden, with its page:
// while it holds links that only it can delete, it shows them again where it was and at its size.
void show_remade_share_notice(shell::App& app);

// Upload after a capture; blocks its thread until the upload has ended.
void upload_capture(shell::AppHandle app, std::vector<std::uint8_t> png,
                    std::optional<util::Anchor> anchor);

// Command bodies. `upload_png` and `delete_share` fail with a ShareError.
std::expected<nlohmann::ordered_json, ShareError> upload_png(shell::AppHandle app,
                                                             std::vector<std::uint8_t> png,
                                                             std::optional<util::Anchor> anchor);
std::expected<void, ShareError> delete_share(shell::AppHandle app, const std::string& id);
std::string share_notice_json(shell::App& app);  // "null" when none is pending
// The notice's page needs `wanted` logical pixels of height to show all it says. While it holds
// links only it can delete it is given that height, within the work area it is placed in and not
// below its least height, and is placed anew for it by the rule of the latest outcome; otherwise it
// keeps its base size. A notice not made yet is left alone.
void fit_share_notice(shell::App& app, double wanted);
void share_engaged(shell::App& app);
// The user closed the notice, or it went by itself: drops the held links it showed then (`shown`,
// by id) and hides it, unless links it had not shown yet are left, which it then shows.
void dismiss_share(shell::App& app, std::span<const std::string> shown);

}  // namespace brimlow::share
