#pragma once
// The share history: "shares.json" beside "settings.json", newest first, at most 20 unexpired
// entries, delete tokens sealed at rest. Read afresh by every operation; no copy in memory.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "share/records.hpp"
#include "shell/app.hpp"

namespace brimlow::share {

inline constexpr std::string_view kSharesFileName = "shares.json";
inline constexpr std::size_t kMaxHistoryEntries = 20;

struct SharedLink {
  std::string id;
  std::string share_url;
  std::string delete_token;  // plain text in memory
  std::string expires_at;
  ShareKind kind = ShareKind::kImage;
  std::string mime;
  std::uint64_t size = 0;
  std::uint64_t created_at = 0;
  // Set on a new link that the history could not keep: why, in a sentence that names the file.
  // Never stored; it rides with the link to the share notice.
  std::optional<std::string> not_kept;
  friend bool operator==(const SharedLink&, const SharedLink&) = default;
};

// The link as the pages see it: everything but the delete token, keys in their fixed order.
nlohmann::ordered_json share_link_view(const SharedLink& link);

// Unix seconds now; 0 before 1970.
std::uint64_t unix_now();
// Unix seconds of an RFC 3339 date-time (trimmed); nothing when it is none.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// True for a link worth keeping and copying: 1 to 512 bytes, no space or control character,
// an absolute http(s) URL with a host and without user or password.
bool check_share_link(std::string_view text);

// Held by every load-change-save sequence, never across a request.
[[nodiscard]] std::unique_lock<std::mutex> lock_history_changes();

// Never fails: problems give a shorter or an empty list.
std::vector<SharedLink> load_share_history(shell::App& app, std::uint64_t now = unix_now());
// Writes the whole file, then sends "share:history". A failure is written as a "[share] " line
// and given back; the old file stays as it was.
// When the file it replaces holds entries with refused links, which the list leaves out, it is
// kept beside it first ("shares.json.rejected.<n>") and a "[share] " line says so; when no such
// copy can be made, nothing is written.
std::expected<void, std::string> save_share_history(shell::App& app,
                                                    const std::vector<SharedLink>& links);
// Puts the new link at the front. When it cannot be kept, a "[share] " line says so and the
// error is the sentence for the user: the link is not in the list, naming the file that still
// holds the older entries.
std::expected<void, std::string> add_to_share_history(shell::App& app, SharedLink link);
// The same, quietly: when the link cannot be kept, the error says why (naming the file), and
// the caller tells the user. Nothing is written once `given_up` is set, even by a call that was
// waiting for the list then.
std::expected<void, std::string> keep_in_share_history(shell::App& app, SharedLink link,
                                                       const std::atomic<bool>& given_up);

// Command bodies.
std::string share_history_json(shell::App& app);
std::expected<void, std::string> copy_share_link(shell::App& app, std::string_view id);
std::expected<void, std::string> copy_text_to_clipboard(shell::App& app, std::string_view text);

}  // namespace brimlow::share
