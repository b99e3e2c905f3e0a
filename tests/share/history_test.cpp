// The share history file: pruning, sealed tokens at rest, and deleting a share.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>

#include "platform/secrets/secrets.hpp"
#include "share/share_fixture.hpp"

namespace brimlow::share::test {
namespace {

nlohmann::ordered_json entry(const std::string& id, const std::string& url,
                             const std::string& token, const std::string& expires) {
  return {{"id", id},        {"shareUrl", url},     {"deleteToken", token}, {"expiresAt", expires},
          {"kind", "image"}, {"mime", "image/png"}, {"size", 10},           {"createdAt", 1}};
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class HistoryTest : public ShareTest {
 protected:
  void seed(const nlohmann::ordered_json& entries) {
    std::filesystem::create_directories(config_dir());
    std::ofstream(shares_path()) << entries.dump(2);
  }
  std::string link(const std::string& id) { return server_.address() + "/s/" + id; }
};

TEST_F(HistoryTest, ListingPrunesToTwentyAndSealsEveryToken) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  // Expired: the +02:00 offset places this expiry two hours before midnight UTC, long past, so
  // listing drops it.
  entries.push_back(entry("expired", link("expired"), "t", "2020-01-01T00:00:00+02:00"));
  // Refused: an ftp link elsewhere is dropped although its expiry lies far ahead.
  entries.push_back(entry("bad-link", "ftp://elsewhere/x", "t", "2099-01-01T00:00:00Z"));
  // 23 live entries, three more than twenty, so m20 to m22 are pruned; m3 carries no readable date
  // and is still kept, as index 3 below shows.
  for (int i = 0; i < 23; ++i) {
    // Plain tokens, as a file written before tokens were sealed holds them.
    entries.push_back(entry(fmt::format("m{}", i), link(fmt::format("m{}", i)),
                            fmt::format("plain-{}", i),
                            i == 3 ? "no date" : "2099-01-01t00:00:00.5z"));
  }
  seed(entries);

  // Listing returns views, not stored entries: the twenty survivors keep file order and none
  // carries its delete token.
  auto views = nlohmann::json::parse(share_history_json(*app_));
  ASSERT_EQ(views.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(views[i]["id"], fmt::format("m{}", i));
    EXPECT_FALSE(views[i].contains("deleteToken"));
  }
  // Both sides are reparsed as nlohmann::json, which orders keys, so the check holds whatever key
  // order each side emits; it shows the listing gives the same view as share_link_view of the
  // first loaded entry.
  EXPECT_EQ(views[0].dump(),
            nlohmann::json::parse(share_link_view(load_share_history(*app_)[0]).dump()).dump());
  // Pruning rewrote the file, and that one rewrite sent exactly one share:history event.
  EXPECT_EQ(events_named("share:history").size(), 1u);

  // Read raw from disk: every token carries the sb1: prefix, no plain token text remains, and the
  // layout stays two-space indented with id as the first key.
  const std::string stored = brimlow::test::read_file(shares_path());
  auto file = nlohmann::json::parse(stored);
  ASSERT_EQ(file.size(), 20u);
  for (const auto& e : file) {
    EXPECT_TRUE(e["deleteToken"].get<std::string>().starts_with("sb1:")) << e["deleteToken"];
  }
  EXPECT_EQ(stored.find("plain-"), std::string::npos);
  EXPECT_TRUE(stored.starts_with("[\n  {\n    \"id\": \"m0\",\n    \"shareUrl\": "));
  // The history file and the sealing key are owner-only (0600), and the key's directory is
  // owner-only (0700).
  EXPECT_EQ(mode_of(shares_path()), 0600u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(key_path().parent_path()), 0700u);

  // Loading unseals again, so callers get back the plain token written at seed time.
  auto history = load_share_history(*app_);
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history[5].delete_token, "plain-5");

  // Nothing more to prune: listing again writes nothing.
  (void)share_history_json(*app_);
  // Still one event: the second listing found nothing to prune and did not rewrite.
  EXPECT_EQ(events_named("share:history").size(), 1u);
}

// Each text is unusable in its own way: an object instead of an array, an entry lacking most
// fields, text after the array, and bytes that are not UTF-8; each loads as an empty history, not
// an error.
TEST_F(HistoryTest, UnreadableFilesCountAsEmpty) {
  for (const std::string& text : {std::string("{}"), std::string("[{\"id\":\"x\"}]"),
                                  std::string("[] x"), std::string("\xff\xfe")}) {
    std::filesystem::create_directories(config_dir());
    std::ofstream(shares_path()) << text;
    EXPECT_TRUE(load_share_history(*app_).empty()) << text;
  }
  // The last bad text stays on disk; listing still gives an empty array, and copying an id not
  // found returns the not-in-list message.
  EXPECT_EQ(share_history_json(*app_), "[]");
  EXPECT_EQ(copy_share_link(*app_, "x").error(), "This link is no longer in the list.");
}

// A list the program cannot take is kept beside it (numbered up, beside earlier kept copies)
// before the next upload starts a new one; something that cannot be read is left alone.
TEST_F(HistoryTest, AFileThatIsNoListIsKeptBeforeTheNextUploadStartsANewOne) {
  // One way the shares path can be unusable, and whether its bytes must be set aside before a new
  // list is written.
  struct Case {
    const char* name;
    std::function<std::string()> make;  // what stands at shares.json; the bytes a copy holds
    bool kept;
  };
  // A valid one-entry list, pretty-printed, whose first half the cut-off case writes.
  const std::string whole = nlohmann::ordered_json::array({entry("m1", link("m1"), "token-1",
                                                                 "2099-01-01T00:00:00Z")})
                                .dump(2);
  // Writes in binary so the bytes on disk equal the returned string that the kept copy is compared
  // with.
  auto write = [&](const std::string& text) {
    std::ofstream(shares_path(), std::ios::binary) << text;
    return text;
  };
  const Case cases[] = {
      {"cut off", [&] { return write(whole.substr(0, whole.size() / 2)); }, true},
      {"an entry without a token",
       [&] { return write(R"([{"id":"m1","shareUrl":")" + link("m1") + R"("}])"); }, true},
      {"millions of brackets", [&] { return write(std::string(5'000'000, '[')); }, true},
      {"a folder",
       [&] {
         // A directory at the file's path cannot be read at all, so nothing is copied and the
         // directory stays.
         std::filesystem::create_directories(shares_path());
         return std::string();
       },
       false},
  };
  const SharedLink added{"m2", link("m2"), "token-2", "2099-01-01T00:00:00Z",
                         ShareKind::kImage, "image/png", 5, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty config directory so copies from an earlier case cannot shift
    // the numbering.
    std::filesystem::remove_all(config_dir());
    std::filesystem::create_directories(config_dir());
    const auto copy = [&](int n) {
      return config_dir() / ("shares.json.rejected." + std::to_string(n));
    };
    // Number 1 is taken, so the new copy must take 2 and leave the older copy untouched.
    std::ofstream(copy(1)) << "kept before";
    const std::string bytes = c.make();

    // The notice about the kept copy or the failed save goes to stderr, captured to compare word
    // for word.
    testing::internal::CaptureStderr();
    add_to_share_history(*app_, added);
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ(brimlow::test::read_file(copy(1)), "kept before");
    if (c.kept) {
      // The copy holds exactly the bytes that stood at the path, owner-only, and the new list
      // holds only the added link.
      EXPECT_EQ(brimlow::test::read_file(copy(2)), bytes);
      EXPECT_EQ(mode_of(copy(2)), 0600u);
      EXPECT_EQ(said, fmt::format("[share] {} is not a list of shares; it is kept as {} and a new "
                                  "list starts\n",
                                  shares_path().string(), copy(2).string()));
      EXPECT_EQ(load_share_history(*app_), std::vector<SharedLink>{added});
    } else {
      // Unreadable: no copy is made, the directory stays, and the upload is reported as working
      // but not kept.
      EXPECT_FALSE(std::filesystem::exists(copy(2)));
      EXPECT_TRUE(std::filesystem::is_directory(shares_path()));
      EXPECT_EQ(said, fmt::format("[share] {} works, but it is not kept in the list of shares, so "
                                  "Brimlow cannot list it or delete it from the server later: "
                                  "cannot read {}. The older shares stay in {}.\n",
                                  added.share_url, shares_path().string(), shares_path().string()));
    }
  }
}

// An entry whose link is refused leaves the list, but never silently and never with its token:
// whichever change writes the file first keeps a copy of it, and says so.
TEST_F(HistoryTest, AnEntryWithARefusedLinkIsKeptInACopyBeforeAWriteLeavesItOut) {
  const SharedLink added{
      "m2", link("m2"), "token-2", "2099-01-01T00:00:00Z", ShareKind::kImage, "image/png", 5, 9};
  // Two operations that each rewrite the history file; whichever runs first must set the original
  // aside.
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"listing", [&] { (void)share_history_json(*app_); }},
      {"an upload", [&] { add_to_share_history(*app_, added); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_dir());
    // One accepted entry and one whose javascript: link is refused.
    seed(nlohmann::ordered_json::array(
        {entry("m1", link("m1"), "token-1", "2099-01-01T00:00:00Z"),
         entry("js", "javascript:alert(1)", "token-js", "2099-01-01T00:00:00Z")}));
    const std::string before = brimlow::test::read_file(shares_path());
    const auto copy = config_dir() / "shares.json.rejected.1";

    testing::internal::CaptureStderr();
    c.change();
    const std::string said = testing::internal::GetCapturedStderr();

    // The copy is byte for byte the seeded file, refused entry and its token included, and
    // owner-only.
    EXPECT_EQ(brimlow::test::read_file(copy), before);
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(said, fmt::format("[share] {} holds 1 entry with a link that is refused "
                                "(\"javascript:alert(1)\"); it leaves the list, and the file is "
                                "kept as {}\n",
                                shares_path().string(), copy.string()));
    // After the write the refused entry is gone and the accepted one remains.
    const auto listed = load_share_history(*app_);
    EXPECT_FALSE(std::ranges::any_of(listed, [](const SharedLink& l) { return l.id == "js"; }));
    EXPECT_TRUE(std::ranges::any_of(listed, [](const SharedLink& l) { return l.id == "m1"; }));

    // Gone from the file now: the next change keeps no second copy.
    testing::internal::CaptureStderr();
    // The refused entry left the file with the first write, so this upload logs nothing and makes
    // no rejected.2.
    add_to_share_history(*app_, added);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(config_dir() / "shares.json.rejected.2"));
  }
}

// Files grow no larger than `bytes` until the end of the scope, as on a disk that fills up.
class FileSizeLimit {
 public:
  // Ignores SIGXFSZ, saving the earlier handler, so a write past the limit fails with an error the
  // code can report instead of ending the test process; only the soft limit is lowered, the hard
  // limit stays as read into before_.
  explicit FileSizeLimit(rlim_t bytes) : ignored_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  // Restores the limit before the handler, so the old SIGXFSZ action returns only once no write
  // can exceed the limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, ignored_);
  }

 private:
  // The SIGXFSZ handler in place before construction, put back by the destructor.
  void (*ignored_)(int);
  // The limits read at construction, restored whole by the destructor.
  rlimit before_{};
};

// A new link that the history cannot keep still reaches the user, and the notice says that it is
// not listed, naming the file that keeps the older entries, which stays as it was.
TEST_F(HistoryTest, ANewLinkTheHistoryCannotKeepIsStillGivenAndTheNoticeSaysSo) {
  change_settings([](settings::Settings& s) { s.install_id = "install-1"; });
  // Its content calls this the last number a copy can take; with it present the refused entry
  // cannot be copied aside and the reason reads no free number.
  const auto blocker = config_dir() / "shares.json.rejected.4294967295";
  // Twenty entries fill the list, so a rewrite with the new link needs more than the 2048 bytes
  // the disk-full case allows.
  nlohmann::ordered_json full = nlohmann::ordered_json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string id = fmt::format("old-{}", i);
    full.push_back(entry(id, link(id), "token", "2099-01-01T00:00:00Z"));
  }
  // Each case gives the file to seed, a hindrance held only during the upload, and the reason the
  // notice must state.
  const struct {
    const char* name;
    nlohmann::ordered_json entries;
    std::function<std::shared_ptr<void>()> hinder;  // in force while the result lives
    std::string reason;
  } cases[] = {
      {"older entries with a refused link, no copy of them possible",
       nlohmann::ordered_json::array(
           {entry("old", link("old"), "token", "2099-01-01T00:00:00Z"),
            entry("js", "javascript:alert(1)", "token-js", "2099-01-01T00:00:00Z")}),
       [&] {
         // The hindrance is this file alone; nothing needs releasing, so an empty pointer is
         // returned.
         std::ofstream(blocker) << "the last number a copy can take";
         return std::shared_ptr<void>();
       },
       fmt::format("{} holds 1 entry with a link that is refused (\"javascript:alert(1)\") and "
                   "cannot be copied aside: cannot create {}: no free number",
                   shares_path().string(), (config_dir() / "shares.json.rejected.N").string())},
      {"a disk that fills up", full, [] { return std::make_shared<FileSizeLimit>(2048); },
       fmt::format("cannot write {}: File too large", shares_path().string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_dir());
    seed(c.entries);
    const std::string before = brimlow::test::read_file(shares_path());

    testing::internal::CaptureStderr();
    std::expected<SharedLink, ShareError> uploaded;
    {
      // Held only in this block, so the hindrance, such as the file size limit, is lifted before
      // files are read or the upload is finished.
      const auto hindered = c.hinder();
      uploaded = upload_with_time_limit(app_, png_request(10));
    }
    const std::string said = testing::internal::GetCapturedStderr();
    // The upload itself succeeds even though the save failed.
    ASSERT_TRUE(uploaded) << uploaded.error().message;
    const std::string url = uploaded->share_url;
    // Builds the not-kept text: the subject is the URL in the log line and "The link" in the
    // notice.
    auto not_kept = [&](const std::string& subject) {
      return fmt::format(
          "{} works, but it is not kept in the list of shares, so Brimlow cannot "
          "list it or delete it from the server later: {}. The older shares stay "
          "in {}.",
          subject, c.reason, shares_path().string());
    };
    EXPECT_EQ(said, "[share] " + not_kept(url) + "\n");
    // The older list is left byte for byte as seeded, and the new link is not in it.
    EXPECT_EQ(brimlow::test::read_file(shares_path()), before);
    EXPECT_FALSE(std::ranges::any_of(load_share_history(*app_),
                                     [&](const SharedLink& l) { return l.share_url == url; }));

    // Finishing still copies the link and announces it as shared, with historyError giving the
    // same reason.
    ASSERT_TRUE(finish_upload(*app_, uploaded, std::nullopt));
    EXPECT_EQ(clipboard_text(), url);
    const auto notice = nlohmann::json::parse(share_notice_json(*app_));
    EXPECT_EQ(notice["kind"], "shared");
    EXPECT_EQ(notice["link"]["shareUrl"], url);
    EXPECT_EQ(notice["historyError"], not_kept("The link"));
  }

  // Once the history keeps the link again, the notice says nothing of it.
  auto kept = upload_with_time_limit(app_, png_request(10));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(finish_upload(*app_, kept, std::nullopt));
  EXPECT_FALSE(nlohmann::json::parse(share_notice_json(*app_)).contains("historyError"));
  EXPECT_EQ(load_share_history(*app_).front().share_url, kept->share_url);
}

// The delete token of a link the history could not keep is in memory only, for its notice: Delete
// from that notice reaches the server with it until it succeeds, and the notice's Close drops it.
// It is written nowhere.
TEST_F(HistoryTest, ALinkTheHistoryCannotKeepIsDeletedFromItsOpenNotice) {
  // Twenty entries, so saving one more under the 2048-byte limit fails and the link is not kept.
  nlohmann::ordered_json full = nlohmann::ordered_json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string id = fmt::format("old-{}", i);
    full.push_back(entry(id, link(id), "token", "2099-01-01T00:00:00Z"));
  }
  seed(full);
  const std::string before = brimlow::test::read_file(shares_path());
  // Uploads under the size limit and finishes, leaving a notice that holds the unkept link's token
  // in memory.
  auto share_unkept = [&] {
    std::expected<SharedLink, ShareError> uploaded;
    {
      FileSizeLimit disk_full(2048);
      uploaded = upload_with_time_limit(app_, png_request(10));
    }
    EXPECT_TRUE(uploaded && uploaded->not_kept);
    EXPECT_TRUE(finish_upload(*app_, uploaded, std::nullopt));
  };
  // The answer once no token for the id is held.
  const ShareError gone{.code = "not_found", .message = "This link is no longer in the list."};

  // The notice is taller for the paragraph that says why, and its regular size again after.
  auto notice_size = [&] {
    auto window = app_->window_record("share");
    return window ? std::pair{window->size.width, window->size.height} : std::pair{0.0, 0.0};
  };
  testing::internal::CaptureStderr();
  share_unkept();
  // Holding an unkept link, the notice takes the taller height.
  EXPECT_EQ(notice_size(), (std::pair{kNoticeWidth, kUnkeptNoticeHeight}));
  // A refusal keeps the token for another try.
  server_.script("delete", {Scripted{403}});
  EXPECT_EQ(delete_share(app_, "m1").error().code, "forbidden");
  ASSERT_TRUE(delete_share(app_, "m1"));
  auto deletes = server_.requests_to("delete");
  ASSERT_EQ(deletes.size(), 2u);
  // Both attempts target the same media path and carry the token held for the notice.
  for (const Recorded& sent : deletes) {
    EXPECT_EQ(sent.target, "/api/media/m1");
    EXPECT_EQ(sent.header("Authorization"), "Bearer delete-token-1");
  }
  // After success the token is dropped, so a third delete sends nothing and answers gone.
  EXPECT_EQ(delete_share(app_, "m1").error(), gone);

  // Closed: nothing left to delete it with, and a later notice has its regular size.
  share_unkept();
  const std::vector<std::string> shown{"m1"};
  dismiss_share(*app_, shown);
  EXPECT_EQ(delete_share(app_, "m1").error(), gone);
  (void)finish_upload(*app_, std::unexpected(ShareError{"network", "offline"}), std::nullopt);
  EXPECT_EQ(notice_size(), (std::pair{kNoticeWidth, kNoticeHeight}));
  // Only the two earlier deletes ever reached the server.
  EXPECT_EQ(server_.requests_to("delete").size(), 2u);

  const std::string said = testing::internal::GetCapturedStderr();
  // The token appears in no log line and no sent event, and the history file is unchanged.
  EXPECT_EQ(said.find("delete-token-1"), std::string::npos) << said;
  EXPECT_EQ(brimlow::test::read_file(shares_path()), before);
  for (const auto& event : app_->sent_events()) {
    EXPECT_EQ(event.payload_json.find("delete-token-1"), std::string::npos) << event.name;
  }
}

TEST(HistoryDates, Rfc3339Forms) {
  // Expected seconds since the epoch, or nullopt for text that is refused.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> dates = {
      {"1970-01-01T00:00:00Z", 0},
      {"2020-01-01T00:00:00+02:00", 1577829600},
      {" 2020-01-01 00:00:00.999z ", 1577836800},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T12:00:00-01:30", 1709213400},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2020-01-01T00:00:00", std::nullopt},
      {"tomorrow", std::nullopt}};
  // +02:00 subtracts 7200 s from 1577836800, giving 1577829600; -01:30 adds 5400 s to 12:00 UTC;
  // surrounding spaces, a space for T and a lowercase z pass, and .999 is dropped, not rounded; a
  // missing offset, a leap day outside a leap year or plain words give nullopt.
  for (const auto& [text, seconds] : dates) EXPECT_EQ(parse_rfc3339(text), seconds) << text;
}

TEST_F(HistoryTest, ExpiryCountsToTheSecond) {
  // 00:16:40 is 1000 s after the epoch and 00:16:41 is 1001 s, one second apart.
  seed(nlohmann::ordered_json::array({entry("now", link("now"), "t", "1970-01-01T00:16:40Z"),
                                      entry("later", link("later"), "t", "1970-01-01T00:16:41Z"),
                                      entry("old", link("old"), "t", "1969-12-31T23:59:59Z")}));
  // With 1000 passed, the entry at exactly 1000 s is left out while the one at 1001 s stays.
  auto kept = load_share_history(*app_, 1000);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "later");
  EXPECT_EQ(kept[1].id, "old");
}

TEST_F(HistoryTest, DeleteSendsTheOriginalTokenAndRemovesTheEntry) {
  // An install id is set so the delete request can be checked for it.
  change_settings([](settings::Settings& s) { s.install_id = "install-7"; });
  seed(
      nlohmann::ordered_json::array({entry("m1", link("m1"), "plain-token", "2099-01-01T00:00:00Z"),
                                     entry("m2", link("m2"), "other", "2099-01-01T00:00:00Z")}));
  (void)copy_share_link(*app_, "m2");
  EXPECT_EQ(clipboard_text(), link("m2"));
  // Adding an entry rewrites the file, which seals the plain tokens seeded before.
  add_to_share_history(*app_, SharedLink{"m3", link("m3"), "token-3", "2099-01-01T00:00:00Z",
                                         ShareKind::kVideo, "video/mp4", 5, 9});
  ASSERT_EQ(brimlow::test::read_file(shares_path()).find("plain-token"), std::string::npos);

  // The server still receives the token as seeded, unsealed from disk, along with the install id.
  ASSERT_TRUE(delete_share(app_, "m1"));
  auto deletes = server_.requests_to("delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].target, "/api/media/m1");
  EXPECT_EQ(deletes[0].header("Authorization"), "Bearer plain-token");
  EXPECT_EQ(deletes[0].header("X-Brimlow-Install"), "install-7");
  // The added entry comes first, and m1 is gone.
  auto left = load_share_history(*app_);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, "m3");
  EXPECT_EQ(left[1].id, "m2");

  // A second deletion of the same id sends nothing.
  EXPECT_EQ(delete_share(app_, "m1").error(),
            (ShareError{.code = "not_found", .message = "This link is no longer in the list."}));
  EXPECT_EQ(server_.requests_to("delete").size(), 1u);

  // Refused: the entry stays. Gone already: the entry leaves.
  server_.script("delete", {Scripted{403}, Scripted{404}});
  EXPECT_EQ(delete_share(app_, "m2").error().code, "forbidden");
  EXPECT_EQ(load_share_history(*app_).size(), 2u);
  EXPECT_TRUE(delete_share(app_, "m2"));
  EXPECT_EQ(load_share_history(*app_).size(), 1u);
}

TEST_F(HistoryTest, DeleteAfterAServerChangeGoesToTheShareOwnServer) {
  seed(nlohmann::ordered_json::array({entry("m1", link("m1"), "token-1", "2099-01-01T00:00:00Z")}));
  // A second server becomes the configured one, with its own install id.
  ShareServer other;
  change_settings([&](settings::Settings& s) {
    s.upload_server = other.address();
    s.install_id = "other-install";
  });
  // The delete goes to the server the entry's link names, with the entry's token; the other server
  // sees nothing and the entry leaves.
  ASSERT_TRUE(delete_share(app_, "m1"));
  EXPECT_TRUE(other.requests().empty());
  auto deletes = server_.requests_to("delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("Authorization"), "Bearer token-1");
  EXPECT_FALSE(deletes[0].header("X-Brimlow-Install"));  // the other server's credential
  EXPECT_TRUE(load_share_history(*app_).empty());
}

TEST_F(HistoryTest, ASaveThatCannotSealKeepsTheOldFile) {
  seed(nlohmann::ordered_json::array({entry("m1", link("m1"), "token-1", "2099-01-01T00:00:00Z")}));
  const std::string before = brimlow::test::read_file(shares_path());
  // A key file that others may read is not used.
  std::filesystem::create_directories(key_path().parent_path());
  std::ofstream(key_path()) << std::string(32, 'k');
  std::filesystem::permissions(key_path(), std::filesystem::perms(0644));
  testing::internal::CaptureStderr();
  // The add fails, saying the link is not kept and why, and the file keeps its previous bytes.
  auto added = add_to_share_history(*app_, SharedLink{"m2", link("m2"), "t", "2099-01-01T00:00:00Z",
                                                      ShareKind::kImage, "image/png", 1, 1});
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("not kept in the list of shares"), std::string::npos);
  EXPECT_TRUE(lines.starts_with(fmt::format("[share] {} works, but", link("m2")))) << lines;
  EXPECT_NE(lines.find(": cannot protect the delete tokens: "), std::string::npos) << lines;
  EXPECT_EQ(brimlow::test::read_file(shares_path()), before);
}

}  // namespace
}  // namespace brimlow::share::test
