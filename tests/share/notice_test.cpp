// The end of an upload: clipboard, pending notice, "share:notice" and the "share" window.

#include <gtest/gtest.h>

#include <functional>

#include "share/share_fixture.hpp"

namespace brimlow::share::test {
namespace {

SharedLink sample_link(const std::string& url) {
  return SharedLink{"m1",        url, "secret", "2099-01-01T00:00:00Z", ShareKind::kImage,
                    "image/png", 42,  7};
}

TEST_F(ShareTest, ASharedOutcomeIsCopiedAnnouncedAndShown) {
  ASSERT_TRUE(fetch_upload_limits(*app_));  // retentionDays 7 is cached
  const std::string url = server_.address() + "/s/m1";
  auto view = finish_upload(*app_, sample_link(url), util::Anchor{900, 500, 100, 30});
  ASSERT_TRUE(view);
  EXPECT_EQ(
      view->dump(),
      fmt::format(
          R"({{"id":"m1","shareUrl":"{}","expiresAt":"2099-01-01T00:00:00Z","kind":"image","mime":"image/png","size":42,"createdAt":7}})",
          url));
  EXPECT_EQ(clipboard_text(), url);
  const std::string outcome =
      fmt::format(R"({{"kind":"shared","link":{},"retentionDays":7}})", view->dump());
  EXPECT_EQ(share_notice_json(*app_), outcome);
  auto notices = events_named("share:notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload_json, outcome);
  EXPECT_EQ(outcome.find("secret"), std::string::npos);

  auto window = app_->window_record("share");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->config.width, 480);
  EXPECT_EQ(window->config.height, 216);
  EXPECT_EQ(window->config.title, "Brimlow share");
  // Centred on the anchor, below it since it lies in the upper half of the work area.
  EXPECT_EQ(window->config.x, 900 + 50 - 240);
  EXPECT_EQ(window->config.y, 530);

  share_engaged(*app_);
  on_share_focus_lost(*app_);
  EXPECT_FALSE(app_->state<ShareState>().engaged);
  EXPECT_EQ(share_notice_json(*app_), outcome);  // dismissing keeps the outcome
}

TEST_F(ShareTest, AFailedOutcomeIsLoggedAnnouncedAndShownWithoutTheClipboard) {
  app_->state<ShareState>().engaged = true;
  testing::internal::CaptureStderr();
  auto result =
      finish_upload(*app_, std::unexpected(file_too_large_error(30 << 20, 25 << 20)), std::nullopt);
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(lines, "[share] file_too_large: This capture is 30 MB; the share limit is 25 MB.\n");
  EXPECT_EQ(
      share_notice_json(*app_),
      R"({"kind":"failed","error":{"code":"file_too_large","message":"This capture is 30 MB; the share limit is 25 MB.","maxBytes":26214400}})");
  EXPECT_FALSE(app_->state<ShareState>().engaged);
  EXPECT_EQ(clipboard_text(), "");
  EXPECT_TRUE(app_->window_record("share"));

  // A code of the server's own cannot start a log line of its own.
  testing::internal::CaptureStderr();
  (void)finish_upload(*app_, std::unexpected(ShareError{"x\n[brimlow] forged", "m"}), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[share] x\\n[brimlow] forged: m\n");
}

TEST_F(ShareTest, AnAnchorPlacesTheNoticeOnItsOwnMonitor) {
  monitors_->set_monitors(std::vector<platform::ScreenMonitor>{
      {1, "left", {0, 0, 2880, 1800}, {0, 0, 2880, 1800}, 1.5, true},
      {2, "right", {2880, 0, 2880, 1800}, {2880, 60, 2880, 1740}, 1.5, false}});
  // Centre at x 1920 (logical): the right monitor's left edge.
  ASSERT_TRUE(finish_upload(*app_, sample_link(server_.address() + "/s/m1"),
                            util::Anchor{1900, 1100, 40, 20}));
  auto window = app_->window_record("share");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->config.x, 1920);        // clamped into the right monitor's work area
  EXPECT_EQ(window->config.y, 1100 - 216);  // lower half: above the anchor
  // Clamped to the right monitor's work area (logical 1920..3840).
  ASSERT_TRUE(finish_upload(*app_, sample_link(server_.address() + "/s/m1"),
                            util::Anchor{3830, 40, 10, 10}));
  window = app_->window_record("share");
  EXPECT_EQ(window->position.x, 3840 - 480);
  EXPECT_EQ(window->position.y, 50);  // below the anchor
}

// A link the history could not keep (u1, the outcome shown) is held for Delete, its notice open,
// until the user deletes it or closes the notice, which forgets only the links the page showed:
// what each next step leaves deletable, what the notice lists beside its own outcome (as the page
// fetches it and as it was last announced), and whether it shows, before and after the focus leaves
// it once clicked into.
TEST_F(ShareTest, AnUnkeptLinkStaysDeletableUntilDeletedOrClosed) {
  auto unkept = [&](const std::string& id) {
    SharedLink link = sample_link(server_.address() + "/s/" + id);
    link.id = id;
    link.delete_token = "token-" + id;
    link.not_kept = "The link works, but it is not kept in the list of shares: disk full.";
    return link;
  };
  auto deletable = [&] {
    std::vector<std::string> ids;
    for (const std::string id : {"u1", "u2"}) {
      if (auto held = unkept_link(*app_, id)) ids.push_back(held->id);
    }
    return ids;
  };
  auto listed = [](const std::string& notice) {
    std::vector<std::string> ids;
    for (const auto& link : nlohmann::json::parse(notice).value("held", nlohmann::json::array())) {
      ids.push_back(link["id"]);
    }
    return ids;
  };
  auto shown = [&] { return app_->window_record("share")->visible; };
  const std::vector<std::string> u1{"u1"}, both{"u1", "u2"};  // what the page showed at Close
  ASSERT_TRUE(finish_upload(*app_, unkept("u1"), std::nullopt));
  ASSERT_TRUE(app_->get_window("share")->show());  // what the page asks once it is ready

  struct Case {
    const char* name;
    std::function<void()> step;
    std::vector<std::string> deletable, listed;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"the focus leaves it", [] {}, {"u1"}, {}, true},
      {"a kept upload",
       [&] { (void)finish_upload(*app_, sample_link(server_.address() + "/s/m1"), std::nullopt); },
       {"u1"},
       {"u1"},
       true},
      {"a failed upload",
       [&] {
         (void)finish_upload(*app_, std::unexpected(ShareError{"network", "offline"}), {});
       },
       {"u1"},
       {"u1"},
       true},
      {"another unkept upload",
       [&] { (void)finish_upload(*app_, unkept("u2"), std::nullopt); },
       {"u1", "u2"},
       {"u1"},
       true},
      {"Close", [&] { dismiss_share(*app_, u1); }, {}, {}, false},
      // The page had not drawn u2 yet: it stays, shown with its own Delete and without u1.
      {"Close as another unkept upload ends",
       [&] {
         (void)finish_upload(*app_, unkept("u2"), std::nullopt);
         dismiss_share(*app_, u1);
       },
       {"u2"},
       {},
       true},
      {"a dismissal that names no link", [&] { dismiss_share(*app_, {}); }, {"u1"}, {}, true},
      {"its deletion", [&] { ASSERT_TRUE(delete_share(app_, "u1")); }, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dismiss_share(*app_, both);
    ASSERT_TRUE(finish_upload(*app_, unkept("u1"), std::nullopt));
    share_engaged(*app_);
    c.step();
    EXPECT_EQ(deletable(), c.deletable);
    EXPECT_EQ(listed(share_notice_json(*app_)), c.listed);
    EXPECT_EQ(listed(events_named("share:notice").back().payload_json), c.listed);
    EXPECT_EQ(shown(), c.shown);
    // Clicked into, then left: it hides only once it holds nothing to delete.
    share_engaged(*app_);
    on_share_focus_lost(*app_);
    EXPECT_EQ(shown(), c.shown && !c.deletable.empty());
    EXPECT_EQ(deletable(), c.deletable);
  }
  auto deletes = server_.requests_to("delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].target, "/api/media/u1");
  EXPECT_EQ(deletes[0].header("Authorization"), "Bearer token-u1");
}

// The page asks for the height it needs: a notice holding a link only it can delete gets it, up to
// its monitor's work area (1920 x 1040 here) and placed anew by its outcome's anchor or by the
// tray's place; one holding none keeps 480 x 216. Sizing never shows a hidden notice.
TEST_F(ShareTest, ANoticeHoldingLinksGetsTheHeightItsPageNeedsWithinTheWorkArea) {
  SharedLink unkept = sample_link(server_.address() + "/s/u1");
  unkept.id = "u1";
  unkept.not_kept = "The link works, but it is not kept in the list of shares: disk full.";
  const SharedLink kept = sample_link(server_.address() + "/s/m1");
  const util::Anchor lower{900, 800, 100, 30};  // lower half: the notice sits above it

  fit_share_notice(*app_, 600);  // no notice yet: nothing is made
  EXPECT_FALSE(app_->window_record("share"));

  struct Case {
    const char* what;
    const SharedLink& link;
    std::optional<util::Anchor> anchor;
    double wanted;
    double height;
    util::LogicalPoint at;
    bool shown;  // the first outcome makes the window hidden, for its page to show
  };
  const std::vector<Case> cases{
      {"kept: its base size", kept, lower, 600, 216, {710, 800 - 216}, false},
      {"held: grows upward from its anchor", unkept, lower, 600, 600, {710, 200}, true},
      {"held: as tall as the work area", unkept, lower, 5000, 1040, {710, 0}, true},
      {"held: not below its least height", unkept, lower, 100, 296, {710, 800 - 296}, true},
      // No anchor and no tray icon: the top-right corner of the primary monitor's work area.
      {"held, no anchor", unkept, std::nullopt, 700, 700, {1920 - 480, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dismiss_share(*app_, std::vector<std::string>{"u1"});
    ASSERT_TRUE(finish_upload(*app_, c.link, c.anchor));
    fit_share_notice(*app_, c.wanted);
    auto window = app_->window_record("share");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->size.width, 480);
    EXPECT_EQ(window->size.height, c.height);
    EXPECT_EQ(window->position.x, c.at.x);
    EXPECT_EQ(window->position.y, c.at.y);
    EXPECT_EQ(window->visible, c.shown);
  }
  // Nothing held any more: back to the base size.
  ASSERT_TRUE(delete_share(app_, "u1"));
  fit_share_notice(*app_, 700);
  auto window = app_->window_record("share");
  EXPECT_EQ(window->size.height, 216);
  EXPECT_EQ(window->position.y, 0);
  EXPECT_TRUE(window->visible);
}

}  // namespace
}  // namespace brimlow::share::test
