// A Quit tries once more to keep the links only the share notice can delete in the list of
// shares; each one it still cannot keep is named, on standard error and in a notification.
//
// From the first Quit on nothing new starts: while the Quit waits for a recording's finish (its
// recorder held by the test), every way to ask for a capture, a recording, an upload or a copy
// (tray, hotkeys, command line, pages) is refused with one line, and the tray says the program
// is quitting until it ends. A recorder held past the Quit's limit does not hold the end, and what
// it leaves stays the program's until the end.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/hotkeys.hpp"
#include "actions/launchers.hpp"
#include "actions/tray_actions.hpp"
#include "commands/dispatch.hpp"
#include "desktop/tray_state.hpp"
#include "desktop/user_notices.hpp"
#include "lib/cli.hpp"
#include "lib/setup.hpp"
#include "lib_fixture.hpp"
#include "record/recording_tray.hpp"
#include "record/tray_look.hpp"
#include "support/file_lock.hpp"

namespace brimlow::test {
namespace {

constexpr std::string_view kCaptureRefused =
    "[capture] Brimlow is quitting: no new capture is started.\n";
constexpr std::string_view kRecordingRefused =
    "[record] Brimlow is quitting: no new recording is started.\n";
constexpr std::string_view kUploadRefused = "[share] Brimlow is quitting: no upload is started.\n";
constexpr std::string_view kCopyRefused =
    "[record] Brimlow is quitting: nothing is copied to the clipboard.\n";

// A recorder whose stop waits until the test lets go, as an ffmpeg slow to end (or, with
// `parts`, as a join of its picture and sound that is slow to end).
class HeldRecorder final : public record::Recorder {
 public:
  explicit HeldRecorder(std::shared_future<void> gate,
                        std::vector<std::filesystem::path> parts = {})
      : gate_(std::move(gate)), parts_(std::move(parts)) {}
  std::optional<std::string> stop() override {
    gate_.wait();
    return std::nullopt;
  }
  std::vector<std::filesystem::path> part_files() const override { return parts_; }

 private:
  std::shared_future<void> gate_;
  std::vector<std::filesystem::path> parts_;
};

std::vector<std::string> menu_lines(const platform::TrayMenu& menu) {
  std::vector<std::string> lines;
  for (const auto& entry : menu) lines.push_back(entry.text + (entry.enabled ? "" : " (off)"));
  return lines;
}

class QuitTest : public LibTest {
 protected:
  void SetUp() override {
    settings::Settings stored;
    stored.cli_triggers = true;
    stored.save_dir = (home_.path() / "shots").string();
    use_settings(stored);
    app->set_invoke_handler(commands::invoke_handler);
    app->set_invoke_check(commands::check_invoke);
    ASSERT_TRUE(desktop::build_tray(*app, lib::tray_handlers()));
    // The monitor of a capture session, which a page's start_recording names.
    auto& capture_state = app->state<capture::AppState>();
    std::lock_guard lock(capture_state.captures_mutex);
    capture_state.captures.push_back(
        capture::MonitorCapture{util::MonitorInfo{1, "DP-1", 0, 0, 1920, 1080, 1, true}, {}});
  }

  // A page calls `command`; the reply, or none when it never came.
  std::optional<shell::Reply> page_call(std::string command, shell::InvokeBody body) {
    auto reply = app->invoke(std::move(command), std::move(body), "overlay-1");
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return reply.get();
  }

  std::size_t pending_starts() {
    auto& state = app->state<record::RecordState>();
    std::lock_guard lock(state.mutex);
    return state.pending.size();
  }
};

struct Ask {
  std::string name;
  std::function<void()> ask;
  std::string_view line;
};

TEST_F(QuitTest, WhileTheQuitWaitsForAFinishNothingNewStartsAndTheTraySaysSo) {
  std::promise<void> release;
  {
    auto& state = app->state<record::RecordState>();
    std::lock_guard lock(state.mutex);
    // Far beyond the test: the recorder is let go before the limit, however long the asks take.
    state.exit_bound = std::chrono::hours(1);
    state.active = record::ActiveRecording{
        std::make_unique<HeldRecorder>(release.get_future().share()), home_.path() / "rec.mp4"};
    state.active->started_ms = record::wall_clock_ms();
  }
  ASSERT_TRUE(record::set_tray_recording(*app, true));
  ASSERT_EQ(tray->menu().front().text, "Recording 00:00");

  ASSERT_TRUE(tray->click("quit"));
  // The Quit's finish took the recording and waits for its recorder.
  ASSERT_TRUE(wait_until([&] { return !record::is_recording(*app); }));
  const std::vector<std::string> quitting{"Quitting\u2026 (off)"};
  EXPECT_EQ(menu_lines(tray->menu()), quitting);
  EXPECT_EQ(tray->tooltip(), "Brimlow \u2013 quitting\u2026");

  using platform::KeyState;
  auto tray_item = [this](std::string id) {
    return [this, id] { actions::on_tray_menu_event(*app, id); };
  };
  auto hotkey = [this](void (*handler)(shell::App&, const std::string&, KeyState)) {
    return [this, handler] { handler(*app, "Ctrl+Shift+A", KeyState::kPressed); };
  };
  auto later_start = [this](std::string flag) {
    return [this, flag] {
      lib::handle_cli_args(*app, {"brimlow", flag}, lib::Launch::kSecondInstance);
    };
  };
  // Pages: a start refused by a launcher answers null; one the command makes itself, an error.
  auto page = [this](std::string command, shell::InvokeBody body, bool refused_reply) {
    return [this, command, body, refused_reply] {
      auto reply = page_call(command, body);
      ASSERT_TRUE(reply) << "no reply";
      if (refused_reply) {
        EXPECT_EQ(reply->kind, shell::Reply::Kind::kError) << reply->json;
        EXPECT_NE(reply->json.find("Brimlow is quitting"), std::string::npos) << reply->json;
      } else {
        EXPECT_EQ(reply->json, "null");
      }
    };
  };
  const auto region = nlohmann::json::parse(
      R"({"region": {"monitorId": 1, "x": 0, "y": 0, "width": 640, "height": 480}})");
  const std::vector<Ask> asks{
      {"tray capture", tray_item("capture"), kCaptureRefused},
      {"tray capture_full", tray_item("capture_full"), kCaptureRefused},
      {"tray record", tray_item("record"), kRecordingRefused},
      {"tray record_full", tray_item("record_full"), kRecordingRefused},
      {"tray stop_copy", tray_item("stop_copy"), kCopyRefused},
      {"tray stop_upload", tray_item("stop_upload"), kUploadRefused},
      {"capture hotkey", hotkey(actions::on_capture_hotkey), kCaptureRefused},
      {"full-screen hotkey", hotkey(actions::on_fullscreen_hotkey), kCaptureRefused},
      {"record hotkey", hotkey(actions::on_record_hotkey), kRecordingRefused},
      {"--capture", later_start("--capture"), kCaptureRefused},
      {"--capture-full", later_start("--capture-full"), kCaptureRefused},
      {"--record", later_start("--record"), kRecordingRefused},
      {"--record-full", later_start("--record-full"), kRecordingRefused},
      {"start_capture", page("start_capture", nlohmann::json::object(), false), kCaptureRefused},
      {"start_fullscreen_capture",
       page("start_fullscreen_capture", nlohmann::json::object(), false), kCaptureRefused},
      {"start_record_region", page("start_record_region", nlohmann::json::object(), false),
       kRecordingRefused},
      {"start_record_fullscreen", page("start_record_fullscreen", nlohmann::json::object(), false),
       kRecordingRefused},
      {"start_recording", page("start_recording", region, true), kRecordingRefused},
      {"stop_recording_copy", page("stop_recording_copy", nlohmann::json::object(), false),
       kCopyRefused},
      {"stop_recording_upload", page("stop_recording_upload", nlohmann::json::object(), false),
       kUploadRefused},
      {"upload_png", page("upload_png", std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}, true),
       kUploadRefused},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.name);
    testing::internal::CaptureStderr();
    a.ask();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, a.line);
    EXPECT_FALSE(app->state<capture::AppState>().active.load());
    EXPECT_EQ(pending_starts(), 0u);
  }
  EXPECT_EQ(menu_lines(tray->menu()), quitting);
  EXPECT_FALSE(app->exit_code());

  // The finish switches the tray back to idle on its way: the tray keeps saying it quits.
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return app->exit_code().has_value(); }))
      << "the program did not end once the recorder let go";
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_EQ(menu_lines(tray->menu()), quitting);
  EXPECT_EQ(tray->tooltip(), "Brimlow \u2013 quitting\u2026");
}

// Past the limit the program ends all the same, with code 0, and says what became of the
// recording it could not wait for, on standard error and as a notice; the recording's file is not
// called kept. Its mark says the Quit left it, and stays held while the process lives (the finish
// may still be joining): a start's check meanwhile leaves the parts, the mark and the join's file
// alone. Once the process has ended, the next start settles it.
TEST_F(QuitTest, AQuitPastItsLimitEndsTheProgramAndLeavesTheRecordingToTheStartAfterItsEnd) {
  std::vector<std::string> notices;
  std::mutex notices_mutex;
  record::RecordLinks links;
  links.show_notice = [&](shell::App&, const std::string& text) {
    std::lock_guard lock(notices_mutex);
    notices.push_back(text);
  };
  app->manage<record::RecordLinks>(std::move(links));
  const auto path = home_.path() / "rec.mp4";
  const auto picture = home_.path() / ".rec.mp4.picture.mp4";
  const auto sound = home_.path() / ".rec.mp4.sound.mp4";
  std::ofstream(picture, std::ios::binary) << "0123456789";
  ASSERT_TRUE(record::remember_recording(*app, path, {}, {picture, sound}));
  // Never opened while the program runs: the recorder is certainly still held at the limit.
  std::promise<void> release;
  {
    auto& state = app->state<record::RecordState>();
    std::lock_guard lock(state.mutex);
    state.exit_bound = std::chrono::milliseconds(100);
    state.active = record::ActiveRecording{
        std::make_unique<HeldRecorder>(release.get_future().share(),
                                       std::vector<std::filesystem::path>{picture, sound}),
        path};
    state.active->marked = true;
  }

  testing::internal::CaptureStderr();
  ASSERT_TRUE(tray->click("quit"));
  const bool ended = wait_until([&] { return app->exit_code().has_value(); });
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << said;
  EXPECT_EQ(app->exit_code(), 0);
  const std::string words = fmt::format(
      "the recording did not finish within 0.1 s: its picture and sound are kept apart beside {}, "
      "and the next start joins them into it",
      path.string());
  EXPECT_EQ(said, "[record] " + words + "\n");
  {
    std::lock_guard lock(notices_mutex);
    EXPECT_EQ(notices, std::vector<std::string>{"T" + words.substr(1) + "."});
  }

  const auto marks = config_dir() / "recordings-in-progress";
  std::vector<std::filesystem::path> marked;
  for (const auto& entry : std::filesystem::directory_iterator(marks)) {
    if (entry.path().extension() == ".mark") marked.push_back(entry.path());
  }
  ASSERT_EQ(marked.size(), 1u);
  const std::filesystem::path mark = marked.front();
  const std::string mark_text = read_text(mark);
  EXPECT_TRUE(mark_text.starts_with(path.string() + "\n")) << mark_text;
  EXPECT_TRUE(mark_text.ends_with(
      fmt::format("part {}\npart {}\nkept quit\n", picture.string(), sound.string())))
      << mark_text;
  EXPECT_TRUE(lock_held(mark.string() + ".lock"));
  // The file a join writes before it puts it in place.
  const auto joining = home_.path() / ".rec.mp4.Ab12Cd.joining";
  std::ofstream(joining) << "joining";
  auto next = std::make_shared<shell::MemoryApp>(config_dir());
  testing::internal::CaptureStderr();
  record::keep_interrupted_recording(*next);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            fmt::format("[record] the recording {} is still being made by Brimlow process {}; "
                        "left alone\n",
                        path.string(), ::getpid()));
  EXPECT_EQ(read_text(mark), mark_text);
  EXPECT_EQ(read_text(picture), "0123456789");
  EXPECT_TRUE(std::filesystem::exists(joining));

  // The process's end takes the program's state with it, once its threads are done with it.
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return app.use_count() == 1; })) << app.use_count();
  app.reset();
  testing::internal::CaptureStderr();
  record::keep_interrupted_recording(*next);
  const std::string settled = testing::internal::GetCapturedStderr();
  EXPECT_NE(settled.find(fmt::format(
                "[record] the recording {} left unfinished when Brimlow was quit during its stop",
                path.string())),
            std::string::npos)
      << settled;
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_FALSE(std::filesystem::exists(joining));
}

class QuitLinksTest : public LibTest {};

// Links the share notice holds, which the list of shares could not keep, at a Quit: kept in the
// list now when it takes them (newest first, tokens and all, so the next start lists each with its
// Delete), otherwise named, each with its address and expiry and without its delete token, as the
// program ends; a list that does not answer within the bound does not hold the end.

TEST_F(QuitLinksTest, AQuitKeepsTheNoticesHeldLinksInTheListOrNamesEachOneThatGoes) {
  const auto shares = config_dir() / "shares.json";
  auto held = [](const std::string& id, const std::string& expires) {
    return share::SharedLink{id,
                             "https://share.example/s/" + id,
                             "token-" + id,
                             expires,
                             share::ShareKind::kImage,
                             "image/png",
                             10,
                             1700000000};
  };
  const std::vector<share::SharedLink> links{held("u1", "2099-01-01T01:30:00+02:00"),
                                             held("u2", "whenever")};
  auto named = [&](const std::string& why) {
    return std::vector<std::string>{
        "Brimlow is quitting: the link https://share.example/s/u1 (expires 2098-12-31 23:30 UTC) "
        "could not be kept in the list of shares (" +
            why + "); it stays on the server until then and cannot be deleted from Brimlow.",
        "Brimlow is quitting: the link https://share.example/s/u2 (expiry unknown) could not be "
        "kept in the list of shares (" +
            why + "); it stays on the server until it expires and cannot be deleted from Brimlow."};
  };
  const struct {
    const char* name;
    std::function<std::shared_ptr<void>()> hinder;  // in force until the program has ended
    std::vector<std::string> named;
    std::vector<std::string> held;
    std::optional<std::vector<std::string>> listed;  // by the next start
  } cases[] = {
      {"a list that takes them",
       [] { return std::shared_ptr<void>(); },
       {},
       {},
       std::vector<std::string>{"u2", "u1", "m1"}},
      {"a list that cannot be written",
       [&] {
         std::filesystem::remove(shares);
         std::filesystem::create_directories(shares);
         return std::shared_ptr<void>();
       },
       named(fmt::format("cannot read {}", shares.string())),
       {"u1", "u2"},
       std::vector<std::string>{}},
      {"a list that does not answer",
       [] { return std::make_shared<std::unique_lock<std::mutex>>(share::lock_history_changes()); },
       named("its write did not end within 2 s"),
       {"u1", "u2"},
       // Once let go, the list takes neither: both were named as lost.
       std::vector<std::string>{"m1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app = std::make_shared<shell::MemoryApp>(config_dir());
    app->manage<share::ShareState>();
    app->manage<record::RecordState>();
    std::mutex notices_mutex;
    std::vector<std::string> summaries, bodies;
    app->manage<desktop::UserNotices>(
        desktop::UserNotices{[&](const std::string& summary, const std::string& body) {
          std::lock_guard lock(notices_mutex);
          summaries.push_back(summary);
          bodies.push_back(body);
        }});
    std::filesystem::remove_all(shares);
    ASSERT_TRUE(share::save_share_history(*app, {held("m1", "2099-01-01T00:00:00Z")}));
    {
      auto& state = app->state<share::ShareState>();
      std::lock_guard lock(state.notice_mutex);
      state.unkept_links = links;
    }
    auto hindrance = c.hinder();

    testing::internal::CaptureStderr();
    actions::quit_app(*app);
    const bool ended = wait_until([&] { return app->exit_code().has_value(); });
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended) << said;
    EXPECT_EQ(app->exit_code(), 0);

    std::string lines;
    for (const std::string& words : c.named) lines += "[share] " + words + "\n";
    EXPECT_EQ(said, lines);
    {
      std::lock_guard lock(notices_mutex);
      EXPECT_EQ(bodies, c.named);
      EXPECT_EQ(summaries, std::vector<std::string>(c.named.size(), "Link not kept"));
    }
    std::vector<std::string> still_held;
    for (const std::string id : {"u1", "u2"}) {
      if (share::unkept_link(*app, id)) still_held.push_back(id);
    }
    EXPECT_EQ(still_held, c.held);
    hindrance.reset();
    // The list as the next start reads it, once this program's threads are done.
    ASSERT_TRUE(wait_until([&] { return app.use_count() == 1; })) << app.use_count();
    if (c.listed) {
      auto next = std::make_shared<shell::MemoryApp>(config_dir());
      std::vector<std::string> listed;
      for (const auto& view : nlohmann::json::parse(share::share_history_json(*next))) {
        listed.push_back(view["id"]);
      }
      EXPECT_EQ(listed, *c.listed);
      // Each with its delete token, for Settings' Delete.
      const auto stored = share::load_share_history(*next);
      for (const share::SharedLink& link : stored) EXPECT_EQ(link.delete_token, "token-" + link.id);
    }
  }
}

}  // namespace
}  // namespace brimlow::test
