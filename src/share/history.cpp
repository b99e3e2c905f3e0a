/*
 * Keeps the list of shared links in the shares file of the configuration folder. The file is read
 * into SharedLinks with their sealed delete tokens opened; refused and expired entries are
 * dropped. The list is written back with tokens sealed and mode 0600. Before a write, a file that
 * is no list of shares, or one that holds entries the write would drop, is copied aside; when no
 * copy can be made the file stays as it is and the error is reported. put_first and the pruning in
 * share_history_json hold lock_history_changes while they read and write, and each save attempt
 * emits "share:history" with a null payload. RFC 3339 expiry parsing and copying a link to the
 * clipboard sit here too.
 */
#include "share/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/durable_file.hpp"
#include "platform/files/rejected_copy.hpp"
#include "platform/secrets/secrets.hpp"
#include "platform/services.hpp"
#include "platform/url/url.hpp"
#include "share/errors.hpp"
#include "util/diagnostics.hpp"
#include "util/json_depth.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace brimlow::share {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A longer link fails check_share_link, which drops its entry from every list.
constexpr std::size_t kMaxLinkBytes = 512;
constexpr std::size_t kMostDepth = 64;

// Nothing when the configuration folder is unknown; loading then gives no links and saving writes
// nothing.
std::optional<std::filesystem::path> shares_path(shell::App& app) {
  auto folder = app.config_dir();
  if (!folder) return std::nullopt;
  return *folder / kSharesFileName;
}

bool is_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = util::decode_utf8(text, pos);
    if (!c) return false;
    pos += c->length;
  }
  return true;
}

// The stored token: sealed ones opened, any other text taken as it stands (files written before
// tokens were sealed keep working and are sealed at the next save).
std::string stored_token(const std::optional<platform::SecretBox>& box, const std::string& stored) {
  // With no box open, or when the text does not open to valid UTF-8, the stored text is returned
  // unchanged.
  if (box && platform::SecretBox::looks_sealed(stored)) {
    if (auto token = box->unseal(stored); token && is_utf8(*token)) return *token;
  }
  return stored;
}

// nlohmann stores non-negative integers as unsigned, so a negative, fractional or text size or
// time fails this test.
bool is_u64(const Json& value) { return value.is_number_unsigned(); }

std::optional<SharedLink> read_entry(const Json& entry,
                                     const std::optional<platform::SecretBox>& box) {
  // All eight keys are required with their types, and the kind must be a known one; extra keys are
  // ignored.
  if (!entry.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = entry.find(key);
    if (it == entry.end() || !is_u64(*it)) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const std::string* id = text("id");
  const std::string* url = text("shareUrl");
  const std::string* token = text("deleteToken");
  const std::string* expires = text("expiresAt");
  const std::string* kind_name = text("kind");
  const std::string* mime = text("mime");
  const auto size = number("size");
  const auto created = number("createdAt");
  if (!id || !url || !token || !expires || !kind_name || !mime || !size || !created) {
    return std::nullopt;
  }
  const auto kind = kind_from_text(*kind_name);
  if (!kind) return std::nullopt;
  return SharedLink{*id, *url, stored_token(box, *token), *expires, *kind, *mime, *size, *created};
}

// What "shares.json" holds.
struct StoredHistory {
  enum class File {
    kMissing,     // nothing there (or no configuration folder)
    kRead,        // a list of shares: `links`
    kRejected,    // read, but not a list of shares: `bytes`
    kUnreadable,  // something is there that cannot be read as a file
  };
  File file = File::kMissing;
  std::vector<SharedLink> links;
  std::string bytes;
};

StoredHistory read_stored(const std::filesystem::path& path) {
  using File = StoredHistory::File;
  StoredHistory stored;
  std::error_code error;
  // symlink_status does not follow a link, so a link to nothing counts as unreadable rather than
  // missing; the status below follows it, so a link to a regular file is read.
  const auto status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return stored;
  // From here on the state only advances: unreadable until the bytes are in, rejected until every
  // entry parses, then read.
  stored.file = File::kUnreadable;
  if (error || !std::filesystem::is_regular_file(std::filesystem::status(path, error))) {
    return stored;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return stored;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return stored;
  stored.file = File::kRejected;
  stored.bytes = std::move(content).str();
  // A list of flat entries nests two deep; a file nested far deeper is no list of shares.
  if (!util::json_within_depth(stored.bytes, kMostDepth)) return stored;
  // Malformed JSON yields a discarded value instead of an exception.
  const Json parsed = Json::parse(stored.bytes, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) return stored;

  std::optional<platform::SecretBox> box;
  // The key is opened but never created here; without it, tokens are kept as stored.
  if (auto key = platform::default_secret_key_path()) {
    if (auto opened = platform::SecretBox::open(*key, /*create=*/false)) box = std::move(*opened);
  }
  std::vector<SharedLink> links;
  links.reserve(parsed.size());
  for (const Json& entry : parsed) {
    auto link = read_entry(entry, box);
    // One bad entry rejects the whole file, and its bytes are kept for the copy aside; an empty
    // array reads as a list of no links.
    if (!link) return stored;
    links.push_back(std::move(*link));
  }
  stored.file = File::kRead;
  stored.links = std::move(links);
  return stored;
}

// The file's entries as written, or nothing when the file is missing or breaks the read form.
std::optional<std::vector<SharedLink>> read_file(shell::App& app) {
  const auto path = shares_path(app);
  if (!path) return std::nullopt;
  StoredHistory stored = read_stored(*path);
  if (stored.file != StoredHistory::File::kRead) return std::nullopt;
  return std::move(stored.links);
}

// Before a new list replaces a file that is not one: its bytes are kept beside it, so no link
// and no delete token is lost. An error (naming the file) when the file must stay as it is.
std::expected<void, std::string> keep_unaccepted_history(const std::filesystem::path& path,
                                                         const StoredHistory& stored) {
  const std::string name = util::path_to_text(path);
  // A missing file or a readable list needs no copy; an unreadable one stops the write, as there
  // are no bytes to copy.
  switch (stored.file) {
    case StoredHistory::File::kMissing:
    case StoredHistory::File::kRead: return {};
    case StoredHistory::File::kUnreadable:
      return std::unexpected(fmt::format("cannot read {}", name));
    case StoredHistory::File::kRejected: break;
  }
  auto kept = platform::keep_rejected_copy(path, stored.bytes);
  if (!kept) {
    return std::unexpected(fmt::format("{} is not a list of shares and cannot be copied aside: {}",
                                       name, kept.error()));
  }
  util::write_diagnostic("[share] ",
                         fmt::format("{} is not a list of shares; it is kept as {} and a new "
                                     "list starts",
                                     name, util::path_to_text(*kept)));
  return {};
}

// Before a write leaves out entries whose links are refused, the file that holds them, their
// delete tokens included, is kept beside it: the list drops them, the user's data does not.
// An error (naming the file) when no copy can be kept, and the file must stay as it is.
std::expected<void, std::string> keep_refused_links(const std::filesystem::path& path) {
  // The file is read again on its own; only a readable list is checked, because anything else is
  // handled by keep_unaccepted_history.
  const StoredHistory stored = read_stored(path);
  if (stored.file != StoredHistory::File::kRead) return {};
  std::size_t refused = 0;
  const SharedLink* first = nullptr;
  for (const SharedLink& link : stored.links) {
    if (check_share_link(link.share_url)) continue;
    if (!first) first = &link;
    ++refused;
  }
  if (refused == 0) return {};
  const std::string name = util::path_to_text(path);
  // Three refused entries read "3 entries with a link that is refused (...)", quoting at most 80
  // characters of the first.
  const std::string which =
      fmt::format("{} entr{} with a link that is refused ({})", refused, refused == 1 ? "y" : "ies",
                  util::quote(first_chars(first->share_url, 80)));
  auto kept = platform::keep_rejected_copy(path, stored.bytes);
  if (!kept) {
    return std::unexpected(
        fmt::format("{} holds {} and cannot be copied aside: {}", name, which, kept.error()));
  }
  util::write_diagnostic("[share] ",
                         fmt::format("{} holds {}; {} the list, and the file is "
                                     "kept as {}",
                                     name, which, refused == 1 ? "it leaves" : "they leave",
                                     util::path_to_text(*kept)));
  return {};
}

// Order is kept, and only kept entries count toward kMaxHistoryEntries, so refused or expired ones
// take no place.
std::vector<SharedLink> prune(std::vector<SharedLink> links, std::uint64_t now) {
  std::vector<SharedLink> kept;
  for (SharedLink& link : links) {
    if (kept.size() == kMaxHistoryEntries) break;
    if (!check_share_link(link.share_url)) continue;
    // An entry leaves only when its expiry parses, is not before 1970, and is at or before `now`;
    // an unparsable expiry keeps it.
    if (auto expiry = parse_rfc3339(link.expires_at);
        expiry && *expiry >= 0 && static_cast<std::uint64_t>(*expiry) <= now) {
      continue;
    }
    kept.push_back(std::move(link));
  }
  return kept;
}

std::expected<std::string, std::string> written_form(const std::vector<SharedLink>& links) {
  // An empty list is written without opening or creating the key.
  if (links.empty()) return std::string("[]");
  auto key = platform::default_secret_key_path();
  if (!key)
    return std::unexpected(fmt::format("cannot protect the delete tokens: {}", key.error()));
  // The key is created if there is none yet.
  auto box = platform::SecretBox::open(*key, /*create=*/true);
  if (!box)
    return std::unexpected(fmt::format("cannot protect the delete tokens: {}", box.error()));
  OrderedJson list = OrderedJson::array();
  for (const SharedLink& link : links) {
    auto sealed = box->seal(link.delete_token);
    // One token that cannot be sealed fails the whole write, so no token is written unsealed.
    if (!sealed) {
      return std::unexpected(fmt::format("cannot protect the delete tokens: {}", sealed.error()));
    }
    list.push_back(OrderedJson{{"id", link.id},
                               {"shareUrl", link.share_url},
                               {"deleteToken", *sealed},
                               {"expiresAt", link.expires_at},
                               {"kind", kind_text(link.kind)},
                               {"mime", link.mime},
                               {"size", link.size},
                               {"createdAt", link.created_at}});
  }
  return util::json_text(list, 2);
}

// The whole list as the file, unless the file holds entries that it would drop for good.
std::expected<void, std::string> write_history(const std::filesystem::path& path,
                                               const std::vector<SharedLink>& links) {
  // The copy of refused entries comes first; when it fails nothing is written.
  if (auto kept = keep_refused_links(path); !kept) return kept;
  auto text = written_form(links);
  if (!text) return std::unexpected(text.error());
  platform::FileWrite how;
  how.mode = 0600;  // it holds the delete tokens, sealed or not
  how.create_private_folders = true;
  return platform::write_file_durably(path, *text, how);
}

// Digits at `pos`, exactly `count` of them.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // `pos` moves only on success; at most four digits are read, so `int` cannot overflow.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, std::string_view choices) {
  // Consumes one character when it is one of `choices`.
  if (pos >= text.size() || choices.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts from March, so January and February belong to the year before and a leap day is the
  // last day of its year.
  y -= m <= 2;
  // Floor division, so a year before 0 falls into the era below.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count reached for the epoch day, so that day gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

nlohmann::ordered_json share_link_view(const SharedLink& link) {
  // The file's entry without `deleteToken`, so the view never carries the token.
  return OrderedJson{{"id", link.id},
                     {"shareUrl", link.share_url},
                     {"expiresAt", link.expires_at},
                     {"kind", kind_text(link.kind)},
                     {"mime", link.mime},
                     {"size", link.size},
                     {"createdAt", link.created_at}};
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view raw) {
  // Takes "YYYY-MM-DD", then 'T', 't' or a space, then "HH:MM:SS", an optional fraction, and 'Z',
  // 'z' or "±HH:MM"; surrounding white space is trimmed.
  const std::string_view text = util::trim(raw);
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, "-")) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, "-")) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day || !expect(text, pos, "Tt ")) return std::nullopt;
  const auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ":")) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ":")) return std::nullopt;
  const auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // A fraction needs at least one digit and is then ignored.
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (expect(text, pos, "Zz")) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ":")) return std::nullopt;
    const auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted at the end, so "+02:00" takes 7200 s off and the result is UTC.
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  // Anything after the offset rejects the text.
  if (pos != text.size()) return std::nullopt;
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900 is no leap year and 2000 is one; February's 29 in kDaysIn is cut to 28 otherwise.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*month < 1 || *month > 12 || *day < 1 ||
      *day > (*month == 2 && !leap ? 28 : kDaysIn[*month - 1])) {
    return std::nullopt;
  }
  // A leap second (:60) counts as the last second of its minute.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // Seconds since 1970 in UTC, negative before it.
  return days * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59) - offset;
}

bool check_share_link(std::string_view text) {
  // Empty links and links over 512 bytes are refused.
  if (text.empty() || text.size() > kMaxLinkBytes) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = util::decode_utf8(text, pos);
    if (!c) return false;
    // Invalid UTF-8, controls, the space and any Unicode white space are refused before the URL is
    // parsed.
    if (c->c <= 0x20 || (c->c >= 0x7f && c->c <= 0x9f) || util::is_unicode_white_space(c->c)) {
      return false;
    }
    pos += c->length;
  }
  const auto url = platform::parse_absolute_url(text);
  // Beyond that, only absolute http or https links with a host and no user name or password pass.
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty() &&
         url->user.empty() && url->password.empty();
}

std::unique_lock<std::mutex> lock_history_changes() {
  // One mutex for the whole process, made once; std::mutex is not recursive, so a holder must not
  // take it again, and save_share_history does not take it.
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

// A missing or rejected file gives an empty list; the file is not rewritten here.
std::vector<SharedLink> load_share_history(shell::App& app, std::uint64_t now) {
  auto links = read_file(app);
  if (!links) return {};
  return prune(std::move(*links), now);
}

std::expected<void, std::string> save_share_history(shell::App& app,
                                                    const std::vector<SharedLink>& links) {
  const auto path = shares_path(app);
  // Without a configuration folder this reports success, writes nothing and sends no event.
  if (!path) return {};
  auto written = write_history(*path, links);
  if (!written) util::write_diagnostic("[share] ", written.error());
  (void)app.emit("share:history", "null");
  return written;
}

namespace {

// Why a link is not in the list, and the file that still holds the older entries, if any.
struct NotKept {
  std::string reason;
  std::optional<std::filesystem::path> older;
};

// Puts the link at the front of the list and sends "share:history" once the file was tried.
std::expected<void, NotKept> put_first(shell::App& app, SharedLink link,
                                       const std::atomic<bool>* given_up = nullptr) {
  // Held across the read, the copies aside, the write and the event, so two adds cannot overwrite
  // each other's entries.
  auto changing = lock_history_changes();
  // Waited for past the caller's limit: it has told the user the link is not kept.
  if (given_up && *given_up) return std::unexpected(NotKept{"given up", {}});
  const auto folder = app.config_dir();
  if (!folder) {
    return std::unexpected(
        NotKept{fmt::format("the configuration folder is unknown: {}", folder.error()), {}});
  }
  const auto path = *folder / kSharesFileName;
  StoredHistory stored = read_stored(path);
  std::optional<std::filesystem::path> older;
  // Any file there, even a rejected one, is named in the message about the older shares.
  if (stored.file != StoredHistory::File::kMissing) older = path;
  if (auto kept = keep_unaccepted_history(path, stored); !kept) {
    return std::unexpected(NotKept{kept.error(), older});
  }
  std::vector<SharedLink> links = prune(std::move(stored.links), unix_now());
  // An entry with the same id is replaced by the new one, which goes to the front.
  std::erase_if(links, [&](const SharedLink& old) { return old.id == link.id; });
  link.not_kept.reset();
  links.insert(links.begin(), std::move(link));
  // The entries at the end, the oldest, are the ones cut.
  if (links.size() > kMaxHistoryEntries) links.resize(kMaxHistoryEntries);
  auto written = write_history(path, links);
  (void)app.emit("share:history", "null");
  if (!written) return std::unexpected(NotKept{written.error(), older});
  return {};
}

}  // namespace

std::expected<void, std::string> add_to_share_history(shell::App& app, SharedLink link) {
  // Copied before the link is moved, for the log line.
  const std::string url = link.share_url;
  auto kept = put_first(app, std::move(link));
  if (kept) return {};
  // Said to the user in the notice and, with the link itself, on standard error.
  const NotKept& why = kept.error();
  const std::string tail =
      why.older ? fmt::format(" The older shares stay in {}.", util::path_to_text(*why.older)) : "";
  auto sentence = [&](std::string_view subject) {
    return fmt::format(
        "{} works, but it is not kept in the list of shares, so Brimlow cannot "
        "list it or delete it from the server later: {}.{}",
        subject, why.reason, tail);
  };
  util::write_diagnostic("[share] ", sentence(url));
  // The returned sentence says "The link" where the log line names the URL.
  return std::unexpected(sentence("The link"));
}

std::expected<void, std::string> keep_in_share_history(shell::App& app, SharedLink link,
                                                       const std::atomic<bool>& given_up) {
  // given_up is checked only after the lock is taken.
  auto kept = put_first(app, std::move(link), &given_up);
  if (!kept) return std::unexpected(std::move(kept.error().reason));
  return {};
}

std::string share_history_json(shell::App& app) {
  {
    auto changing = lock_history_changes();
    // Under the lock, the file is rewritten only when pruning dropped entries; a failed write is
    // logged by save_share_history and otherwise ignored.
    if (auto stored = read_file(app)) {
      const std::size_t stored_count = stored->size();
      auto pruned = prune(std::move(*stored), unix_now());
      if (pruned.size() < stored_count) (void)save_share_history(app, pruned);
    }
  }
  OrderedJson views = OrderedJson::array();
  // Read again after the lock is released, so the view shows the file as it now stands.
  for (const SharedLink& link : load_share_history(app)) views.push_back(share_link_view(link));
  return util::json_text(views);
}

std::expected<void, std::string> copy_text_to_clipboard(shell::App& app, std::string_view text) {
  platform::Services* services = app.try_state<platform::Services>();
  // Missing services and a missing clipboard give the same error.
  if (!services || !services->clipboard) {
    return std::unexpected(std::string("clipboard write failed: no clipboard"));
  }
  if (auto set = services->clipboard->set_text(text); !set) {
    return std::unexpected(fmt::format("clipboard write failed: {}", set.error()));
  }
  return {};
}

std::expected<void, std::string> copy_share_link(shell::App& app, std::string_view id) {
  // Looked up in the pruned list, so an expired or refused link cannot be copied.
  for (const SharedLink& link : load_share_history(app)) {
    if (link.id == id) return copy_text_to_clipboard(app, link.share_url);
  }
  return std::unexpected(std::string("This link is no longer in the list."));
}

}  // namespace brimlow::share
