// Starting and finishing recordings over the in-memory application, with a fake built-in
// recorder, a stub ffmpeg that logs its arguments, and links that record what they are asked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "actions/launchers.hpp"
#include "actions/tray_actions.hpp"
#include "platform/clipboard/memory_clipboard.hpp"
#include "platform/opener/opener.hpp"
#include "platform/process/child_process.hpp"
#include "platform/services.hpp"
#include "record/recording.hpp"
#include "settings/settings_file.hpp"
#include "support/file_lock.hpp"
#include "support/test_servers.hpp"

namespace brimlow::test {
namespace {

using record::FinishMode;

// Writes a short video into its file when stopped, as an encoder finishing would.
class FakeRecorder final : public record::Recorder {
 public:
  FakeRecorder(std::filesystem::path path, std::optional<std::string> problem, bool writes,
               bool fails = false,
               std::function<void(std::function<void(const std::string&)>)> watched = {},
               std::shared_future<void> stop_gate = {},
               std::optional<platform::ProcessId> writer = std::nullopt)
      : path_(std::move(path)),
        problem_(std::move(problem)),
        writes_(writes),
        fails_(fails),
        watched_(std::move(watched)),
        stop_gate_(std::move(stop_gate)),
        writer_(writer) {}
  std::optional<std::string> stop() override {
    if (stop_gate_.valid()) stop_gate_.wait();  // a recorder that hangs until the test lets go
    if (writes_) std::ofstream(path_, std::ios::binary) << "fake video";
    for (const auto& part : parts) std::filesystem::remove(part);
    return problem_;
  }
  // Thrown away: ended without finishing its file, as a recorder that joins nothing.
  void discard() override { ++discards; }
  static inline std::atomic<int> discards{0};
  bool failed() const override { return fails_; }
  void watch(std::function<void(const std::string&)> ended) override {
    if (watched_) watched_(std::move(ended));
  }
  std::vector<platform::ProcessId> processes() const override {
    if (!writer_) return {};
    return {*writer_};
  }
  // Kept apart until the stop, which stands for their join: it writes the file, then removes them.
  std::vector<std::filesystem::path> part_files() const override { return parts; }
  std::vector<std::filesystem::path> parts;

 private:
  std::filesystem::path path_;
  std::optional<std::string> problem_;
  bool writes_;
  bool fails_;
  std::function<void(std::function<void(const std::string&)>)> watched_;
  std::shared_future<void> stop_gate_;
  std::optional<platform::ProcessId> writer_;
};

class RecordFlowTest : public ::testing::Test {
 public:  // read by the shared test bodies below
  RecordFlowTest() {
    app = std::make_shared<shell::MemoryApp>(dir.path() / "config");
    app->manage<record::RecordState>();
    settings::Settings settings;
    settings.save_dir = (dir.path() / "shots").string();
    settings.file_prefix = "Brimlow";
    settings.mic = false;
    app->manage<settings::SettingsState>(std::move(settings));

    record::RecordLinks links;
    links.end_capture_session = [this](shell::App&) {
      std::lock_guard lock(mutex);
      calls.push_back("end_capture_session");
      if (during_start) during_start();
      return false;
    };
    links.list_monitors =
        [](shell::App&) -> std::expected<std::vector<util::MonitorInfo>, std::string> {
      util::MonitorInfo left{1, "LEFT", 0, 0, 1280, 1024, 1, false};
      util::MonitorInfo right{2, "RIGHT", 1280, 0, 1920, 1080, 1, true};
      return std::vector<util::MonitorInfo>{left, right};
    };
    links.start_builtin = [this](shell::AppHandle, const record::RecordRequest& request,
                                 const std::filesystem::path& path, record::MicChoice&)
        -> std::expected<std::unique_ptr<record::Recorder>, std::string> {
      if (start_gate.valid()) {
        ++gate_reached;
        start_gate.wait();
      }
      std::lock_guard lock(mutex);
      calls.push_back(fmt::format("builtin {}x{} monitor {}", request.width, request.height,
                                  request.monitor.id));
      if (builtin_failure) return std::unexpected(*builtin_failure);
      if (during_builtin) during_builtin();
      auto recorder = std::make_unique<FakeRecorder>(
          path, recorder_problem, recorder_writes, recorder_fails,
          [this](std::function<void(const std::string&)> ended) {
            std::lock_guard lock(mutex);
            recorder_ended = std::move(ended);
          },
          stop_gate, recorder_writer);
      if (recorder_parted) {
        for (const char* name : {"picture", "sound"}) {
          recorder->parts.push_back(path.parent_path() /
                                    ("." + path.filename().string() + "." + name + ".mp4"));
        }
      }
      return std::unique_ptr<record::Recorder>(std::move(recorder));
    };
    links.share_video = [this](shell::AppHandle, const record::VideoUpload& file) {
      std::lock_guard lock(mutex);
      calls.push_back(fmt::format("share {} {} {}", file.path.string(), file.file_name, file.mime));
      return share_answer;
    };
    links.show_failure = [this](shell::App&, const std::string& message) {
      std::lock_guard lock(mutex);
      shown_failures.push_back(message);
    };
    links.show_notice = [this](shell::App&, const std::string& message) {
      std::lock_guard lock(mutex);
      shown_notices.push_back(message);
    };
    app->manage<record::RecordLinks>(std::move(links));

    platform::Services services;
    auto clipboard_owned = std::make_unique<platform::MemoryClipboard>();
    clipboard = clipboard_owned.get();
    services.clipboard = std::move(clipboard_owned);
    auto opener_owned = std::make_unique<platform::MemoryOpener>();
    opener = opener_owned.get();
    services.opener = std::move(opener_owned);
    app->manage<platform::Services>(std::move(services));
  }

  std::vector<std::filesystem::path> copied_files() {
    const auto contents = clipboard->contents();
    const auto* files = std::get_if<platform::MemoryClipboard::Files>(&contents);
    return files ? *files : std::vector<std::filesystem::path>{};
  }

  void change_settings(const std::function<void(settings::Settings&)>& change) {
    auto next = settings::settings_snapshot(*app);
    change(next);
    app->state<settings::SettingsState>().replace(std::move(next));
  }

  record::RecordRequest area(double x, double y, double width, double height) {
    record::RecordRequest request;
    request.monitor = util::MonitorInfo{7, "DP-1", 100, 0, 1920, 1080, 1, true};
    request.x = x;
    request.y = y;
    request.width = width;
    request.height = height;
    return request;
  }

  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& event : app->sent_events()) names.push_back(event.name);
    return names;
  }
  std::string payload(std::string_view name) {
    for (const auto& event : app->sent_events()) {
      if (event.name == name) return event.payload_json;
    }
    return "";
  }
  std::vector<std::string> call_log() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::filesystem::path> saved_files() {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "shots", ignored)) {
      files.push_back(entry.path());
    }
    return files;
  }
  bool bar_visible() {
    auto record = app->window_record("recorder");
    return record && record->visible;
  }

  TempDir dir;
  std::shared_ptr<shell::MemoryApp> app;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::function<void()> during_start;
  std::function<void()> during_builtin;  // runs with the fixture's lock held: no calls() inside
  std::optional<std::string> builtin_failure;
  platform::MemoryClipboard* clipboard = nullptr;
  platform::MemoryOpener* opener = nullptr;
  std::optional<std::string> recorder_problem;
  bool recorder_writes = true;
  bool recorder_fails = false;
  std::function<void(const std::string&)> recorder_ended;  // guarded by mutex
  std::vector<std::string> shown_failures;                 // guarded by mutex
  std::vector<std::string> shown_notices;                  // guarded by mutex
  std::optional<std::string> share_answer;  // the link an upload gives, none when it fails
  std::shared_future<void> start_gate;      // the recorder's start waits for it
  std::atomic<int> gate_reached{0};
  std::shared_future<void> stop_gate;  // the recorder's stop waits for it
  std::optional<platform::ProcessId> recorder_writer;
  bool recorder_parted = false;  // picture and sound apart until the stop joins them
};

TEST_F(RecordFlowTest, StartShowsTheBarBesideTheAreaAndStopKeepsTheFile) {
  // The toolbar lies below the area: the bar window goes 20 units around it.
  ASSERT_TRUE(
      record::start_recording_core(app, area(10, 10, 400, 300), record::Bar{10, 310, 640, 44}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"recording:reset", "recording:started"}));
  auto bar = app->window_record("recorder");
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->visible);
  EXPECT_EQ(bar->position.x, 100 + 10 - 20);
  EXPECT_EQ(bar->position.y, 310 - 20);
  EXPECT_EQ(bar->size.width, 680);
  EXPECT_EQ(bar->size.height, 84);
  EXPECT_TRUE(bar->config.always_on_top);
  EXPECT_FALSE(bar->config.decorations);

  const auto status = nlohmann::json::parse(payload("recording:started"));
  EXPECT_EQ(status["recording"], true);
  EXPECT_GT(status["startedMs"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(status["audio"], nullptr);
  const std::filesystem::path path = status["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), dir.path() / "shots");
  EXPECT_EQ(path.extension(), ".mp4");
  EXPECT_EQ(record::recording_status_json(*app), payload("recording:started"));

  // A second start while this one runs is refused and changes nothing.
  auto again = record::start_recording_core(app, area(0, 0, 50, 50), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "already recording");
  EXPECT_TRUE(bar_visible());

  auto finished = record::finish_recording(*app, FinishMode::kStop);
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, path);
  EXPECT_EQ(read_text(path), "fake video");
  EXPECT_FALSE(record::is_recording(*app));
  EXPECT_FALSE(bar_visible());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"recording:reset", "recording:started",
                                                     "recording:stopped", "capture-done"}));
  EXPECT_EQ(payload("recording:stopped"), R"({"copied":false,"link":null})");
  EXPECT_EQ(payload("capture-done"), nlohmann::json(path.string()).dump());
  EXPECT_EQ(call_log(),
            (std::vector<std::string>{"end_capture_session", "builtin 400x300 monitor 7"}));
  EXPECT_EQ(opener->revealed(), std::vector<std::filesystem::path>{path});

  auto twice = record::finish_recording(*app, FinishMode::kStop);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "not recording");
}

TEST_F(RecordFlowTest, BarOverTheAreaOrUnusableMeansTrayOnly) {
  const double huge = 1e6;
  for (const auto& bar :
       {std::optional<record::Bar>(record::Bar{50, 50, 100, 40}),
        std::optional<record::Bar>(record::Bar{huge, 0, 100, 40}), std::optional<record::Bar>()}) {
    ASSERT_TRUE(record::start_recording_core(app, area(10, 10, 400, 300), bar));
    EXPECT_FALSE(app->window_record("recorder").has_value());
    ASSERT_TRUE(record::finish_recording(*app, FinishMode::kCancel));
  }
  EXPECT_EQ(saved_files(), std::vector<std::filesystem::path>{});
  for (const auto& event : app->sent_events()) EXPECT_NE(event.name, "recording:reset");
}

TEST_F(RecordFlowTest, FinishModes) {
  struct Case {
    FinishMode mode;
    std::optional<std::string> copy_failure;
    std::optional<std::string> link;
    std::string stopped;
    std::vector<std::string> events;  // after "recording:started"
    bool file_kept;
    bool revealed;
  };
  const std::vector<Case> cases{
      {FinishMode::kCopy,
       std::nullopt,
       std::nullopt,
       R"({"copied":true,"link":null})",
       {"recording:stopped", "capture-done"},
       true,
       false},
      {FinishMode::kCopy,
       "cannot open the clipboard",
       std::nullopt,
       R"({"copied":false,"link":null})",
       {"capture-error", "recording:stopped", "capture-done"},
       true,
       true},
      {FinishMode::kUpload,
       std::nullopt,
       "https://share.example/v/1",
       R"({"copied":false,"link":"https://share.example/v/1"})",
       {"recording:uploading", "recording:stopped", "capture-done"},
       true,
       false},
      // A failed upload was reported by sharing; the file stays and is shown.
      {FinishMode::kUpload,
       std::nullopt,
       std::nullopt,
       R"({"copied":false,"link":null})",
       {"recording:uploading", "recording:stopped", "capture-done"},
       true,
       true},
      {FinishMode::kCancel,
       std::nullopt,
       std::nullopt,
       R"({"copied":false,"link":null})",
       {"recording:stopped"},
       false,
       false},
  };
  for (const Case& c : cases) {
    clipboard->refuse_with(c.copy_failure);
    share_answer = c.link;
    const std::size_t before = app->sent_events().size();
    ASSERT_TRUE(record::start_recording_core(app, area(0, 0, 64, 48), std::nullopt));
    const std::filesystem::path path =
        nlohmann::json::parse(record::recording_status_json(*app))["path"].get<std::string>();
    FakeRecorder::discards = 0;
    ASSERT_TRUE(record::finish_recording(*app, c.mode));
    std::vector<std::string> names = event_names();
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before) + 1);
    EXPECT_EQ(names, c.events) << static_cast<int>(c.mode);
    EXPECT_EQ(app->sent_events().back().name == "capture-done"
                  ? app->sent_events().end()[-2].payload_json
                  : app->sent_events().back().payload_json,
              c.stopped);
    EXPECT_EQ(std::filesystem::exists(path), c.file_kept);
    EXPECT_EQ(FakeRecorder::discards.exchange(0), c.mode == FinishMode::kCancel ? 1 : 0);
    const auto revealed = opener->revealed();
    EXPECT_EQ(std::count(revealed.begin(), revealed.end(), path), c.revealed ? 1 : 0);
    if (c.mode == FinishMode::kCopy && !c.copy_failure) {
      EXPECT_EQ(copied_files(), std::vector<std::filesystem::path>{path});
    }
    if (c.mode == FinishMode::kUpload) {
      EXPECT_EQ(call_log().back(),
                fmt::format("share {} {} video/mp4", path.string(), path.filename().string()));
    }
  }
  const auto errors = app->sent_events();
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const auto& event) {
    return event.payload_json ==
           R"("Saved, but could not copy it to the clipboard: cannot open the clipboard")";
  }));
}

TEST_F(RecordFlowTest, EmptyFileFailsAndIsRemoved) {
  recorder_writes = false;
  for (const auto& [problem, text] :
       {std::pair<std::optional<std::string>, std::string>{
            std::nullopt, "recording failed: no video was written (is screen recording allowed?)"},
        {"no frames were captured", "recording failed: no frames were captured"}}) {
    recorder_problem = problem;
    ASSERT_TRUE(record::start_recording_core(app, area(0, 0, 64, 48), std::nullopt));
    auto finished = record::finish_recording(*app, FinishMode::kStop);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), text);
    EXPECT_EQ(saved_files(), std::vector<std::filesystem::path>{});
    EXPECT_EQ(payload("recording:stopped"), R"({"copied":false,"link":null})");
  }
}

TEST_F(RecordFlowTest, ARecorderThatFailsEndsTheRecordingAtOnceAndKeepsItsFile) {
  recorder_problem = "the video encoder failed: No space left on device: /shots/x.mp4";
  recorder_fails = true;
  ASSERT_TRUE(record::start_recording_core(app, area(0, 0, 64, 48), std::nullopt));
  const auto files = saved_files();
  ASSERT_EQ(files.size(), 1u);
  std::function<void(const std::string&)> ended;
  {
    std::lock_guard lock(mutex);
    ended = recorder_ended;
  }
  ASSERT_TRUE(ended);
  // On the recorder's thread, long before anyone asks for a stop.
  ended("the video encoder failed: No space left on device: /shots/x.mp4");
  ASSERT_TRUE(wait_until([&] {
    const auto names = event_names();
    return std::count(names.begin(), names.end(), "capture-error") > 0;
  }));
  EXPECT_FALSE(record::is_recording(*app));
  EXPECT_EQ(payload("recording:stopped"), R"({"copied":false,"link":null})");
  EXPECT_EQ(
      payload("capture-error"),
      R"("recording failed: the video encoder failed: No space left on device: /shots/x.mp4")");
  const auto names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "capture-done"), 0);
  EXPECT_EQ(opener->revealed(), std::vector<std::filesystem::path>{});
  EXPECT_EQ(saved_files(), files);
  std::lock_guard lock(mutex);
  ASSERT_EQ(shown_failures.size(), 1u);
  EXPECT_NE(shown_failures[0].find("No space left on device: /shots/x.mp4"), std::string::npos);
}

TEST_F(RecordFlowTest, StopDuringTheStartCancelsIt) {
  // A stop that arrives while the capture session ends: no recorder exists yet.
  during_start = [this] {
    auto finished = record::finish_recording(*app, FinishMode::kStop);
    EXPECT_TRUE(finished && !*finished);
  };
  ASSERT_TRUE(record::start_recording_core(app, area(0, 0, 64, 48), std::nullopt));
  EXPECT_FALSE(record::is_recording(*app));
  EXPECT_FALSE(app->state<record::RecordState>().starting);
  EXPECT_EQ(event_names(), std::vector<std::string>{"recording:stopped"});
  EXPECT_EQ(saved_files(), std::vector<std::filesystem::path>{});
  // The next start runs normally: the cancel was reset.
  during_start = nullptr;
  ASSERT_TRUE(record::start_recording_core(app, area(0, 0, 64, 48), std::nullopt));
  EXPECT_TRUE(record::is_recording(*app));
  ASSERT_TRUE(record::finish_recording(*app, FinishMode::kCancel));

  // A stop while the recorder starts: the start stores the recording, then finishes it itself.
  const std::size_t before = app->sent_events().size();
  during_builtin = [this] { EXPECT_TRUE(record::finish_recording(*app, FinishMode::kStop)); };
  ASSERT_TRUE(record::start_recording_core(app, area(0, 0, 64, 48), std::nullopt));
  EXPECT_FALSE(record::is_recording(*app));
  EXPECT_EQ(saved_files(), std::vector<std::filesystem::path>{});
  ASSERT_EQ(app->sent_events().size(), before + 1);
  EXPECT_EQ(app->sent_events().back().name, "recording:stopped");
}

TEST_F(RecordFlowTest, AStartDuringAStartStopsTheRecordingOnceItRuns) {
  // The toggle's second press lands while the recorder starts.
  std::optional<std::expected<void, std::string>> second;
  during_builtin = [this, &second] {
    second = record::start_recording_core(app, area(0, 0, 32, 32), std::nullopt);
  };
  ASSERT_TRUE(record::start_recording_core(app, area(0, 0, 64, 48), std::nullopt));
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  EXPECT_FALSE(record::is_recording(*app));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"recording:started", "recording:stopped",
                                                     "capture-done"}));
  // It was stopped, not cancelled: the file stays.
  ASSERT_EQ(saved_files().size(), 1u);
  EXPECT_EQ(read_text(saved_files().front()), "fake video");

  // The next start runs on: the request was used up.
  during_builtin = nullptr;
  ASSERT_TRUE(record::start_recording_core(app, area(0, 0, 64, 48), std::nullopt));
  EXPECT_TRUE(record::is_recording(*app));
  ASSERT_TRUE(record::finish_recording(*app, FinishMode::kCancel));
}

// Toggles and stops in quick succession while the first start is held in its recorder start:
// every start ends recording, or stopped by a stop that came after it and with the pages told;
// none is lost to a stop that was meant for an earlier one.
TEST_F(RecordFlowTest, QuickStartsAndStopsEachEndRecordedOrTold) {
  struct Case {
    std::string steps;    // after the first start: 'S' another start (the toggle), 'x' a stop
    bool recording;       // a recording runs once all starts have ended
    std::size_t kept;     // recordings kept, counting a final stop of the one that runs
    std::size_t stopped;  // "recording:stopped" events, counting that final stop
  };
  const std::vector<Case> cases{
      {"xS", true, 1, 2},    // the second start records: it came after the stop
      {"xSx", false, 0, 2},  // the second stop was meant for the second start
      {"S", false, 1, 1},    // the toggle's second press stops the first once it runs
      {"SS", true, 2, 2},    // ... and a third press is a start of its own
      {"xSS", false, 1, 2},  // the second start is stopped by the third press once it runs
      {"xx", false, 0, 1},
  };
  auto pending = [this] {
    auto& state = app->state<record::RecordState>();
    std::lock_guard lock(state.mutex);
    return state.pending.size();
  };
  auto start = [this] {
    return std::async(std::launch::async, [this] {
      return record::start_recording_core(app, area(0, 0, 64, 48), std::nullopt);
    });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    for (const auto& file : saved_files()) std::filesystem::remove(file);
    const std::size_t before = app->sent_events().size();
    std::promise<void> gate;
    start_gate = gate.get_future().share();
    std::vector<std::future<std::expected<void, std::string>>> starts;
    const int reached = gate_reached;
    starts.push_back(start());
    // Held in its recorder start: the starts after it wait, whatever comes.
    ASSERT_TRUE(wait_until([&] { return gate_reached > reached; }));
    for (char step : c.steps) {
      if (step == 'x') {
        auto stopped = record::finish_recording(*app, FinishMode::kStop);
        ASSERT_TRUE(stopped && !*stopped);
        continue;
      }
      const std::size_t waiting = pending();
      starts.push_back(start());
      ASSERT_TRUE(wait_until([&] {
        return pending() > waiting ||
               starts.back().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }));
    }
    gate.set_value();
    for (auto& started : starts) {
      auto result = started.get();
      EXPECT_TRUE(result) << (result ? "" : result.error());
    }
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(record::is_recording(*app), c.recording);
    if (record::is_recording(*app)) {
      ASSERT_TRUE(record::finish_recording(*app, FinishMode::kStop));
    }
    std::size_t kept = 0;
    for (const auto& file : saved_files()) kept += read_text(file) == "fake video" ? 1 : 0;
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(saved_files().size(), c.kept);
    const auto events = app->sent_events();
    EXPECT_EQ(std::count_if(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                            [](const auto& e) { return e.name == "recording:stopped"; }),
              static_cast<std::ptrdiff_t>(c.stopped));
    EXPECT_EQ(std::count_if(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                            [](const auto& e) { return e.name == "capture-error"; }),
              0);
  }
  start_gate = {};
}

// Quit with a recorder whose stop hangs: the main loop is free at once, and the program ends
// once, after the finish has kept and shown the file. Quits that come meanwhile (the tray item
// again, a signal, which calls quit_app as the `quit` command does) find the recording already
// taken by the first one's finish, and leave the end to it.
// `first` takes the recording out of the state to finish it, off the main loop (a Quit or a
// Stop); Quits made while its recorder hangs end the program once, after the file was kept and
// shown.
void quits_join_the_finish_under_way(RecordFlowTest& t, const std::function<void()>& first) {
  std::mutex seen_mutex;
  std::vector<std::vector<std::filesystem::path>> revealed_at_exit;  // one entry per exit
  t.app->set_run_event_handler([&](shell::App&, shell::RunEvent&) {
    std::lock_guard lock(seen_mutex);
    revealed_at_exit.push_back(t.opener->revealed());
  });
  auto exits = [&] {
    std::lock_guard lock(seen_mutex);
    return revealed_at_exit;
  };
  // A limit far beyond the test: the finish is released before it, whatever the machine's load.
  {
    auto& state = t.app->state<record::RecordState>();
    std::lock_guard lock(state.mutex);
    state.exit_bound = std::chrono::hours(1);
  }
  std::promise<void> release;
  t.stop_gate = release.get_future().share();
  ASSERT_TRUE(record::start_recording_core(t.app, t.area(0, 0, 64, 48), std::nullopt));
  const auto path = t.saved_files().front();
  auto started = std::async(std::launch::async, first);
  ASSERT_TRUE(wait_until([&] { return !record::is_recording(*t.app); }));  // the finish took it
  auto later = std::async(std::launch::async, [&t] {
    actions::on_tray_menu_event(*t.app, "quit");
    actions::quit_app(*t.app);
  });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(exits().size(), 0u);  // the stop still hangs
  EXPECT_FALSE(t.app->exit_code());
  release.set_value();
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(wait_until([&] { return t.app->exit_code().has_value(); }));
  EXPECT_EQ(t.app->exit_code(), 0);
  EXPECT_EQ(exits(), std::vector<std::vector<std::filesystem::path>>{{path}});
  EXPECT_EQ(read_text(path), "fake video");
  EXPECT_EQ(t.opener->revealed(), std::vector<std::filesystem::path>{path});
}

TEST_F(RecordFlowTest, QuitFinishesTheRecordingOffTheMainLoopAndLaterQuitsJoinIt) {
  quits_join_the_finish_under_way(*this, [this] { actions::quit_app(*app); });
}

TEST_F(RecordFlowTest, AQuitDuringAStopWaitsForItsFinish) {
  quits_join_the_finish_under_way(
      *this, [this] { record::finish_recording_worker(app, record::FinishMode::kStop); });
}

// A finish held past the end's limit is left to the next start: each kind of recording is told
// as what its files hold then and what the next start does with them, on standard error and as a
// notice; a process that still writes is left to finish on its own; the mark stays, says that the
// Quit left the recording, and stays held for the rest of the process. Released afterwards, the
// finish settles nothing: it neither calls the file kept nor changes or lets go of the mark.
// A recording whose mark could not be written is promised to no later start.
TEST_F(RecordFlowTest, AFinishHeldPastTheEndsLimitIsLeftToTheNextStartAndToldAsSuch) {
  struct Case {
    std::string name;
    bool parted;
    bool with_writer;
    bool joined;          // the join had written the recording's own file by the limit
    std::string written;  // in the file (the picture part when parted and not joined) at the limit
    // After "the recording did not finish within 0.1 s"; {0} is the file, {1} its picture part
    // (the only part written).
    std::string said;
    bool marked = true;  // else its mark cannot be written
  };
  const std::vector<Case> cases{
      {"parts", true, true, false, "pictures",
       ": its picture and sound are kept apart beside {}, and the next start joins them into it"},
      {"joined", true, false, true, "pictures",
       ", but its picture and sound had been joined into {}: it is kept"},
      {"ffmpeg", false, true, false, "pictures",
       ": ffmpeg is still finishing {} on its own (8 bytes written so far), and the next start "
       "makes it play"},
      {"built-in", false, false, false, "pictures",
       ": {} holds what was written until then (8 bytes), and the next start makes it play"},
      {"nothing", false, false, false, "",
       " and nothing of it was recorded: the next start removes the empty {}"},
      {"parts without a mark", true, true, false, "pictures",
       ": what was recorded is kept apart in {1}; as the recording has no mark, nothing joins it "
       "by itself",
       false},
      {"ffmpeg without a mark", false, true, false, "pictures",
       ": ffmpeg is still finishing {0} on its own (8 bytes written so far); as the recording has "
       "no mark, no later start checks it",
       false},
      {"built-in without a mark", false, false, false, "pictures",
       ": {0} holds what was written until then (8 bytes); as the recording has no mark, no later "
       "start checks it",
       false},
      {"nothing without a mark", false, false, false, "", " and nothing of it was recorded", false},
  };
  const auto marks = dir.path() / "config" / "recordings-in-progress";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<platform::Child> writer;
    // The stand-in for a recorder still at work goes with its case, however the case ends.
    struct Reaped {
      std::unique_ptr<platform::Child>& child;
      ~Reaped() {
        if (child) child->kill_and_wait();
      }
    } reaped{writer};
    recorder_writer.reset();
    if (c.with_writer) {
      platform::ChildCommand sleeper;
      sleeper.program = "/bin/sleep";
      sleeper.args = {"600"};
      auto child = platform::spawn_child(sleeper);
      ASSERT_TRUE(child);
      writer = std::move(*child);
      recorder_writer = writer->id();
    }
    recorder_parted = c.parted;
    {
      auto& state = app->state<record::RecordState>();
      std::lock_guard lock(state.mutex);
      state.exit_bound = std::chrono::milliseconds(100);
    }
    // Closed until the limit has certainly passed: opened only once the end returned.
    std::promise<void> release;
    stop_gate = release.get_future().share();
    const std::size_t events_before = app->sent_events().size();
    // Where the marks go, a file: the folder cannot be made.
    if (!c.marked) std::ofstream(marks) << "in the way";
    ASSERT_TRUE(record::start_recording_core(app, area(0, 0, 64, 48), std::nullopt));
    if (!c.marked) {
      std::lock_guard lock(mutex);
      ASSERT_EQ(shown_notices.size(), 1u);  // the start's word that it has no mark
      shown_notices.clear();
    }
    const std::filesystem::path path =
        nlohmann::json::parse(record::recording_status_json(*app))["path"].get<std::string>();
    const auto picture = path.parent_path() / ("." + path.filename().string() + ".picture.mp4");
    std::ofstream(c.parted && !c.joined ? picture : path, std::ios::binary) << c.written;

    testing::internal::CaptureStderr();
    const bool finished = record::finish_recording_for_exit(app);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(finished);
    const std::string words = "the recording did not finish within 0.1 s" +
                              fmt::format(fmt::runtime(c.said), path.string(), picture.string());
    EXPECT_EQ(said, "[record] " + words + "\n");
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(shown_notices, std::vector<std::string>{"T" + words.substr(1) + "."});
      shown_notices.clear();
    }
    if (writer) {
      EXPECT_TRUE(platform::process_runs(*recorder_writer));
    }
    // The one mark, which names the recording and says the Quit left it, under its lock; without
    // a mark, the file in the folder's way is all there is. The mark's text.
    auto left_by_the_quit = [&]() -> std::string {
      if (!c.marked) {
        EXPECT_EQ(read_text(marks), "in the way");
        return {};
      }
      std::vector<std::filesystem::path> found;
      for (const auto& entry : std::filesystem::directory_iterator(marks)) {
        if (entry.path().extension() == ".mark") found.push_back(entry.path());
      }
      EXPECT_EQ(found.size(), 1u);
      if (found.size() != 1) return {};
      const std::string text = read_text(found.front());
      EXPECT_TRUE(text.starts_with(path.string() + "\n")) << text;
      EXPECT_TRUE(text.ends_with("\nkept quit\n")) << text;
      EXPECT_TRUE(lock_held(found.front().string() + ".lock"));
      return text;
    };
    const std::string marked_at_the_limit = left_by_the_quit();

    // Let go, the finish ends without settling anything: the mark stays for the next start.
    release.set_value();
    auto& state = app->state<record::RecordState>();
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(state.mutex);
      return state.finishing == 0;
    }));
    EXPECT_EQ(left_by_the_quit(), marked_at_the_limit);
    for (std::size_t i = events_before; i < app->sent_events().size(); ++i) {
      EXPECT_NE(app->sent_events()[i].name, "capture-done");
    }
    std::error_code ignored;
    std::filesystem::remove_all(marks, ignored);
    std::filesystem::remove_all(dir.path() / "shots", ignored);
  }
}

// A start held past the end's limit (its recorder still starting) is told as given up; let go, it
// gives up indeed: nothing of it is recorded, kept or marked.
TEST_F(RecordFlowTest, AStartHeldPastTheEndsLimitIsGivenUp) {
  {
    auto& state = app->state<record::RecordState>();
    std::lock_guard lock(state.mutex);
    state.exit_bound = std::chrono::milliseconds(100);
  }
  std::promise<void> release;
  start_gate = release.get_future().share();
  auto starting = std::async(std::launch::async, [this] {
    return record::start_recording_core(app, area(0, 0, 64, 48), std::nullopt);
  });
  ASSERT_TRUE(wait_until([&] { return gate_reached > 0; }));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(record::finish_recording_for_exit(app));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "[record] a recording was still starting after 0.1 s: it was given up\n");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(shown_notices, std::vector<std::string>{
                                 "A recording was still starting after 0.1 s: it was given up."});
  }

  release.set_value();
  ASSERT_EQ(starting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(starting.get());
  ASSERT_TRUE(wait_until([&] {
    auto& state = app->state<record::RecordState>();
    std::lock_guard lock(state.mutex);
    return state.finishing == 0;
  }));
  EXPECT_FALSE(record::is_recording(*app));
  EXPECT_EQ(saved_files(), std::vector<std::filesystem::path>{});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "config" / "recordings-in-progress"));
}

TEST_F(RecordFlowTest, RefusalsAndRecorderFailuresLeaveNothing) {
  auto small = record::start_recording_core(app, area(0, 0, 1.9, 500), std::nullopt);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "the area to record is too small");
  EXPECT_TRUE(record::start_recording_core(app, area(0, 0, 2.0, 500), std::nullopt));
  ASSERT_TRUE(record::finish_recording(*app, FinishMode::kCancel));

  // A configured ffmpeg that fails its check: the built-in recorder is not tried.
  change_settings([](settings::Settings& s) { s.ffmpeg_path = "/nowhere/ffmpeg"; });
  const std::size_t calls_before = call_log().size();
  auto failed = record::start_recording_core(app, area(0, 0, 64, 48), record::Bar{0, 100, 640, 44});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "ffmpeg not found at /nowhere/ffmpeg (Settings → Recording); leave the field empty "
            "to search for it.");
  EXPECT_EQ(call_log().size(), calls_before + 1);  // only the capture session's end
  EXPECT_EQ(saved_files(), std::vector<std::filesystem::path>{});
  EXPECT_FALSE(bar_visible());
  EXPECT_FALSE(record::is_recording(*app));
  EXPECT_FALSE(app->state<record::RecordState>().starting);

  // The worker reports what the start refused.
  record::record_region_worker(app, std::nullopt, area(0, 0, 64, 48));
  EXPECT_EQ(app->sent_events().back().name, "capture-error");
}

TEST_F(RecordFlowTest, FullScreenRecordsThePrimaryMonitor) {
  record::record_fullscreen_worker(app);
  ASSERT_TRUE(record::is_recording(*app));
  EXPECT_EQ(call_log()[1], "builtin 1920x1080 monitor 2");
}

// A stand-in for ffmpeg: reports a first picture, then logs its arguments (so a test that sees
// the log knows the picture was reported), and when interrupted
// writes a file that is no video and an error line, as an ffmpeg whose grabs failed would.
std::filesystem::path write_stub_ffmpeg(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto stub = folder / "ffmpeg";
  std::ofstream(stub)
      << "#!/bin/sh\n"
         "for last; do :; done\n"
         "trap 'printf \"stub video\" > \"$last\"; echo \"stub: no frames grabbed\" >&2; exit 0' INT\n"
         "printf 'frame=1\\nout_time_us=33000\\nprogress=continue\\n'\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/argv.tmp\"\n"
         "mv \"$(dirname \"$0\")/argv.tmp\" \"$(dirname \"$0\")/argv.log\"\n"
         "while :; do sleep 1 </dev/null >/dev/null 2>&1 & wait $!; done\n";
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  return stub;
}

TEST_F(RecordFlowTest, BuiltInFailureFallsBackToFfmpegWithAnAbsoluteOutput) {
  const auto stub = write_stub_ffmpeg(dir.path() / "bin");
  ::setenv("PATH", ((dir.path() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  builtin_failure = "monitor 7 disappeared";
  // A relative save folder whose name looks like an option.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  change_settings([](settings::Settings& s) { s.save_dir = "-shots"; });

  ASSERT_TRUE(record::start_recording_core(app, area(10, 20, 320, 240), std::nullopt));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir.path() / "bin" / "argv.log"); }));
  const std::filesystem::path output = std::filesystem::absolute(
      nlohmann::json::parse(record::recording_status_json(*app))["path"].get<std::string>());
  // A file without video is a failure in plain words, never "recorded"; the file, which would
  // not play, is gone.
  auto finished = record::finish_recording(*app, FinishMode::kStop);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "recording failed: the screen could not be recorded");
  EXPECT_FALSE(std::filesystem::exists(output));

  std::vector<std::string> argv;
  std::istringstream lines(read_text(dir.path() / "bin" / "argv.log"));
  for (std::string line; std::getline(lines, line);) argv.push_back(line);
  ASSERT_GE(argv.size(), 16u);
  const auto grab = std::find(argv.begin(), argv.end(), "x11grab") - 1;
  ASSERT_LT(grab + 10, argv.end());
  EXPECT_EQ(std::vector<std::string>(grab, grab + 10),
            (std::vector<std::string>{"-f", "x11grab", "-framerate", "30", "-grab_x", "110",
                                      "-grab_y", "20", "-video_size", "320x240"}));
  EXPECT_EQ(argv.back(), output.string());
  EXPECT_TRUE(std::filesystem::path(argv.back()).is_absolute());
  EXPECT_EQ(output.parent_path(), dir.path() / "-shots");
}

}  // namespace
}  // namespace brimlow::test
