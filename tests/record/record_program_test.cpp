// The program itself under a private X server: a whole-screen recording started and stopped from
// the command line, one ended by the program's own end, one killed, one toggled at once, each
// leaving a playable MP4 (or, toggled before ffmpeg recorded anything, none); a Quit that waits
// for a slow ffmpeg, during which nothing new starts, and Quits whose recordings are held past
// the Quit's limit and left to the next start; and an end signal right after the start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "settings/settings_record.hpp"
#include "support/fake_notifications.hpp"
#include "support/fake_tray_host.hpp"
#include "support/file_lock.hpp"
#include "support/program_home.hpp"
#include "support/scoped_env.hpp"
#include "support/single_ffmpeg.hpp"
#include "support/time_code.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

double playable_seconds(const std::filesystem::path& file);

// Each test runs with either recorder, ffmpeg (configured) or the built-in one (none configured),
// on a screen of the given size, and without a microphone or with one of a sound server of its
// own: "steady" (the monitor of an output played to in real time) or "bursty" (a sine source,
// which hands over about 2 s at a time).
struct Setup {
  const char* ffmpeg;
  const char* screen;
  int width;
  int height;
  const char* sound = "";
  friend void PrintTo(const Setup& setup, std::ostream* out) {
    *out << (*setup.ffmpeg ? setup.ffmpeg : "built-in") << " on " << setup.screen;
    if (*setup.sound) *out << " with " << setup.sound << " sound";
  }
};

class RecordProgramTest : public ::testing::TestWithParam<Setup>, protected ProgramHome {
 protected:
  static void TearDownTestSuite() { screens_.clear(); }

  void SetUp() override { prepare(GetParam().ffmpeg); }
  bool with_ffmpeg() const { return *GetParam().ffmpeg != '\0'; }

  void prepare(const std::string& ffmpeg) {
    // One X server per screen size, shared by the suite's tests.
    auto& x = screens_[GetParam().screen];
    if (!x) x = XServer::start(std::string(GetParam().screen) + "x24");
    ASSERT_TRUE(x) << "Xvfb did not start";
    ASSERT_TRUE(ffmpeg.empty() || std::filesystem::exists(ffmpeg))
        << ffmpeg << " is missing: scripts/setup installs it";
    std::filesystem::create_directories(config_dir());
    enter(x->display);
    // The debug lines tell when the recording runs and when its file is done.
    ::setenv("BRIMLOW_DEBUG", "", 1);
    ::unsetenv("PULSE_SERVER");
    const std::string sound = GetParam().sound;
    if (!sound.empty()) {
      sound_.emplace();
      if (sound == "bursty") {
        ASSERT_TRUE(sound_->start({"module-sine-source source_name=mic rate=48000"}));
      } else {
        ASSERT_TRUE(sound_->start({"module-null-sink sink_name=out rate=48000 channels=2",
                                   "module-remap-source source_name=mic master=out.monitor"}));
      }
      ASSERT_TRUE(wait_until([] { return run_command({"pactl", "info"}) == 0; }, {}, 60s));
      if (sound != "bursty") {
        // Played with a short latency, so the output, and its monitor, run in small steps from
        // the start (alone, an output renders seconds at a time).
        player_ = ChildProcess::spawn({"pacat", "--playback", "-d", "out", "--latency-msec=20",
                                       "--format=s16le", "--rate=48000", "--channels=2", "--raw",
                                       "/dev/zero"});
        ASSERT_TRUE(player_);
      }
      ASSERT_EQ(run_command({"pactl", "set-default-source", "mic"}), 0);
    }

    settings::Settings stored;
    stored.welcome_shown = true;
    stored.autostart = false;
    stored.last_version = "1.2.1";
    stored.cli_triggers = true;
    stored.mic = !sound.empty();
    stored.ffmpeg_path = ffmpeg;
    stored.save_dir = shots().string();
    std::ofstream(config_dir() / "settings.json") << settings::settings_to_file_text(stored);
  }

  std::filesystem::path shots() const { return root() / "shots"; }
  std::string display() const { return screens_.at(GetParam().screen)->display; }
  bool wait_for_line(std::string_view text, std::chrono::milliseconds limit = 60s) {
    return wait_until([&] { return errors().find(text) != std::string::npos; }, {}, limit);
  }

  std::optional<std::filesystem::path> only_recording() {
    std::vector<std::filesystem::path> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(shots(), ignored)) {
      // Hidden: the parts of a recording with sound, joined into it at the stop.
      if (entry.path().extension() == ".mp4" && !entry.path().filename().string().starts_with(".")) {
        found.push_back(entry.path());
      }
    }
    if (found.size() != 1) return std::nullopt;
    return found.front();
  }

  // The one recording, once it holds at least `seconds` that play; with a microphone, its picture
  // part holds them until the stop.
  std::optional<std::filesystem::path> wait_for_playable(double seconds) {
    std::optional<std::filesystem::path> file;
    const bool held = wait_until(
        [&] {
          file = only_recording();
          if (!file) return false;
          const auto part = part_of(*file, "picture");
          return playable_seconds(std::filesystem::exists(part) ? part : *file) >= seconds;
        },
        {}, 60s);
    return held ? file : std::nullopt;
  }

  // The hidden part ("picture", "sound") of the recording `file`, joined into it at the stop.
  static std::filesystem::path part_of(const std::filesystem::path& file, const char* name) {
    return file.parent_path() / ("." + file.filename().string() + "." + name + ".mp4");
  }
  std::filesystem::path marks() const { return config_dir() / "recordings-in-progress"; }

  // The one mark of a recording in progress, or none.
  std::optional<std::filesystem::path> only_mark() const {
    std::vector<std::filesystem::path> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(marks(), ignored)) {
      if (entry.path().extension() == ".mark") found.push_back(entry.path());
    }
    if (found.size() != 1) return std::nullopt;
    return found.front();
  }
  // A file that a join of the recording `file` writes before it puts it in place.
  static std::filesystem::path join_file(const std::filesystem::path& file) {
    return file.parent_path() / ("." + file.filename().string() + ".Ab12Cd.joining");
  }

  // The start that runs now keeps the recording `file` that a program ended during, and says so,
  // once; it then plays for about two seconds.
  // `said`: the line that tells it, when not the one for a program that ended.
  void expect_kept(const std::filesystem::path& file,
                   std::optional<std::string> said = std::nullopt) {
    const std::string line = said.value_or(
        "[record] kept the recording cut short when the program ended: " + file.string());
    ASSERT_TRUE(wait_for_line(line)) << errors();
    EXPECT_GE(playable_seconds(file), 1.9);
    const std::string log = errors();
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }
  void expect_next_start_keeps(const std::filesystem::path& file,
                               std::optional<std::string> said = std::nullopt) {
    auto next = start();
    ASSERT_TRUE(next);
    expect_kept(file, said);
  }

  // The same for a recording left as parts: they are joined into it, with its sound, and go
  // with the mark.
  void expect_parts_joined(const std::filesystem::path& file,
                           std::optional<std::string> said = std::nullopt) {
    expect_kept(file, said);
    EXPECT_NE(errors().find("with its sound"), std::string::npos) << errors();
    EXPECT_FALSE(std::filesystem::exists(part_of(file, "picture")));
    EXPECT_FALSE(std::filesystem::exists(part_of(file, "sound")));
    EXPECT_TRUE(std::filesystem::is_empty(marks()));
  }
  void expect_next_start_joins_parts(const std::filesystem::path& file,
                                     std::optional<std::string> said = std::nullopt) {
    auto next = start();
    ASSERT_TRUE(next);
    expect_parts_joined(file, said);
  }

  // The program's notices go to a notification service on this test's own bus that never
  // answers: the program's end waits for them, up to the limit of its call.
  void take_notices_unanswered() {
    bus_ = SessionBus::start();
    ASSERT_TRUE(bus_);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address.c_str(), 1);
    notices_.emplace(bus_->address, std::nullopt);
    ASSERT_TRUE(notices_->ready());
  }

  // Quits `program` with an end signal while its recording `file` (of parts when `parted`) is
  // held past the Quit's limit, which `left` then tells; stops the process in its last wait, for
  // its notices (take_notices_unanswered), so that it cannot end while it is looked at. Until it
  // has ended, the instance and the recording's mark stay held, the mark says that the Quit left
  // the recording, and a program started beside it (a runtime folder of its own, the same
  // configuration) leaves the recording, its mark and a join's file alone. `later`: a start
  // made in that wait, which is the program once the quitting one has ended, as it has on return.
  void quit_past_the_limit(ChildProcess& program, const std::filesystem::path& file,
                           const std::string& left, bool parted,
                           std::optional<ChildProcess>& later) {
    ASSERT_TRUE(program.signal(SIGTERM));
    ASSERT_TRUE(wait_for_line(left)) << errors();
    const auto instance = runtime_dir() / "com.brimlow";
    ASSERT_TRUE(wait_until(
        [&] { return !std::filesystem::exists(instance / "instance.sock") || !program.running(); },
        {}, 60s))
        << errors();
    ASSERT_TRUE(program.signal(SIGSTOP));
    ASSERT_TRUE(wait_until(
        [&] {
          const char state = process_state(program.pid());
          return state == 'T' || state == 'Z' || state == 0;
        },
        {}, 60s));
    ASSERT_EQ(process_state(program.pid()), 'T')
        << "the program ended before it could be held in its last wait\n"
        << errors();

    EXPECT_TRUE(lock_held(instance / "instance.lock"));
    const auto mark = only_mark();
    ASSERT_TRUE(mark) << errors();
    const std::string mark_text = read_text(*mark);
    EXPECT_TRUE(mark_text.starts_with(file.string() + "\n")) << mark_text;
    EXPECT_TRUE(mark_text.ends_with("\nkept quit\n")) << mark_text;
    EXPECT_TRUE(lock_held(mark->string() + ".lock"));
    if (parted) std::ofstream(join_file(file)) << "being joined";
    const auto size = std::filesystem::file_size(parted ? part_of(file, "picture") : file);

    const auto beside_runtime = root() / "runtime-beside";
    std::filesystem::create_directories(beside_runtime);
    std::filesystem::permissions(beside_runtime, std::filesystem::perms::owner_all);
    std::optional<ChildProcess> beside;
    {
      const ScopedEnv runtime("XDG_RUNTIME_DIR", beside_runtime.c_str());
      beside = start();
    }
    ASSERT_TRUE(beside);
    ASSERT_TRUE(wait_for_line(fmt::format(
        "[record] the recording {} is still being made by Brimlow process {}; left alone\n",
        file.string(), program.pid())))
        << errors();
    ASSERT_TRUE(beside->signal(SIGTERM));
    EXPECT_EQ(beside->wait(60s), 0) << errors();
    EXPECT_EQ(read_text(*mark), mark_text);
    EXPECT_EQ(std::filesystem::file_size(parted ? part_of(file, "picture") : file), size);
    if (parted) {
      EXPECT_TRUE(std::filesystem::exists(part_of(file, "sound")));
      EXPECT_TRUE(std::filesystem::exists(join_file(file)));
    }

    later = start();
    ASSERT_TRUE(later);
    ASSERT_TRUE(program.signal(SIGCONT));
    EXPECT_EQ(program.wait(60s), 0) << errors();
  }

  // The state letter of process `pid` ('R', 'S', 'T' stopped, 'Z' ended...), or 0 when it is gone.
  static char process_state(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
  }

  // Waits until the finish logged "recorded".
  bool wait_for_outcome() { return wait_for_line("[brimlow] recorded "); }

  // The process has ended (within a minute); when not, what it is doing.
  ::testing::AssertionResult ended(pid_t pid) {
    if (wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe"); },
                   {}, 60s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << command_output("ps -o pid,ppid,stat,args -p " + std::to_string(pid));
  }

  // The program's ffmpeg child, or 0.
  pid_t recorder_child(pid_t program) {
    const std::string found = command_output("pgrep -x -P " + std::to_string(program) + " ffmpeg");
    return found.empty() ? 0 : static_cast<pid_t>(std::stol(found));
  }

  // ffprobe's view of the file: codec, size and duration.
  nlohmann::json probe(const std::filesystem::path& file) {
    const std::string text = command_output(
        "ffprobe -v error -show_streams -show_format -of json '" + file.string() + "'");
    return nlohmann::json::parse(text, nullptr, false);
  }

  // Stands in for ffmpeg at `bin/ffmpeg`: it writes two seconds of video (or, as the
  // microphone's part, of sound) to its file at once; told to stop, it finishes only once `gate`
  // exists.
  void write_held_stub(const std::filesystem::path& gate) {
    const auto picture = root() / "sample-picture.mp4";
    const auto sound = root() / "sample-sound.mp4";
    // Two seconds from a test source, `coded` (source, length, codec), fragmented as ffmpeg
    // writes a recording.
    auto make = [](std::vector<std::string> coded, const std::filesystem::path& file) {
      std::vector<std::string> argv{"ffmpeg", "-v", "error", "-f", "lavfi", "-i"};
      argv.insert(argv.end(), coded.begin(), coded.end());
      argv.insert(argv.end(),
                  {"-movflags", "frag_keyframe+empty_moov+default_base_moof", file.string()});
      ASSERT_EQ(run_command(argv), 0) << file;
    };
    make({"testsrc=size=64x48:rate=10", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p"},
         picture);
    make({"sine=frequency=440:sample_rate=48000", "-t", "2", "-c:a", "aac", "-frag_duration",
          "250000"},
         sound);
    const auto stub = root() / "bin" / "ffmpeg";
    std::filesystem::create_directories(stub.parent_path());
    // It reports progress all the while, so that the recorder does not take it for stuck and
    // end it early.
    std::ofstream(stub, std::ios::trunc)
        << "#!/bin/sh\n"
           "i=0\n"
           "work() { i=$((i+1)); printf 'frame=%d\\nprogress=continue\\n' \"$i\"; }\n"
           "trap 'while [ ! -e \""
        << gate.string()
        << "\" ]; do work; sleep 0.05; done; exit 0' INT TERM\n"
           "for last; do :; done\n"
           "case \"$last\" in *.sound.mp4) cp '"
        << sound.string() << "' \"$last\" ;; *) cp '" << picture.string()
        << "' \"$last\" ;; esac\n"
           "while :; do work; sleep 0.1 </dev/null >/dev/null 2>&1 & wait $!; done\n";
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  }

  static inline std::map<std::string, std::optional<XServer>> screens_;
  std::optional<SoundServer> sound_;
  std::optional<ChildProcess> player_;
  std::optional<SessionBus> bus_;
  std::optional<FakeNotifications> notices_;  // on `bus_`
};

TEST_P(RecordProgramTest, RecordFullThenStopRecordGivesAPlayableMp4OfTheRightLength) {
  auto program = start({"--record-full"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  const auto recording = std::chrono::steady_clock::now();
  // Stopped once the file holds three seconds that play (a loaded machine may take seconds to
  // start ffmpeg).
  ASSERT_TRUE(wait_for_playable(3.0)) << errors();
  auto second = start({"--stop-record"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(60s), 0);
  // A loaded machine may take a while to start the second instance: that time is recorded too.
  const double handed_over =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - recording).count();
  ASSERT_TRUE(wait_for_outcome()) << errors();

  const auto file = only_recording();
  ASSERT_TRUE(file) << errors();
  const auto info = probe(*file);
  ASSERT_TRUE(info.is_object()) << errors();
  ASSERT_EQ(info["streams"].size(), 1u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(info["streams"][0]["width"], GetParam().width);
  EXPECT_EQ(info["streams"][0]["height"], GetParam().height);
  const double duration = std::stod(info["format"]["duration"].get<std::string>());
  EXPECT_GE(duration, 2.9) << errors();
  // Not a speed bound: however slow the machine, the file cannot hold picture from after the
  // stop was handed over, which came after `handed_over`.
  EXPECT_LE(duration, handed_over + 0.5) << errors();
  ::testing::Test::RecordProperty("duration", std::to_string(duration));
  if (!with_ffmpeg()) {
    EXPECT_NE(errors().find(std::string("[brimlow] built-in recorder: ") + GetParam().screen +
                            " at (0, 0)"),
              std::string::npos)
        << errors();
  }
}

TEST_P(RecordProgramTest, EndingTheProgramDuringARecordingKeepsAPlayableFile) {
  auto program = start({"--record-full"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  // Once it holds a second: less would be a failure, ffmpeg having started late.
  ASSERT_TRUE(wait_for_playable(1.0)) << errors();
  // An end signal quits as the tray's Quit does: the recording is finished as Stop first.
  ::kill(program->pid(), SIGTERM);
  EXPECT_EQ(program->wait(60s), 0) << errors();
  EXPECT_TRUE(wait_for_outcome()) << errors();

  const auto file = only_recording();
  ASSERT_TRUE(file);
  const auto info = probe(*file);
  ASSERT_TRUE(info.is_object() && info["streams"].size() == 1u) << errors();
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  const double duration = std::stod(info["format"]["duration"].get<std::string>());
  EXPECT_GE(duration, 1.0);
}

// Seconds of video ffprobe finds in the file, or a negative number when it does not accept it.
double playable_seconds(const std::filesystem::path& file) {
  const std::string text =
      command_output("ffprobe -v error -select_streams v -show_entries format=duration -of json '" +
                     file.string() + "' 2>/dev/null");
  const auto info = nlohmann::json::parse(text, nullptr, false);
  if (!info.is_object() || !info.contains("format") || !info["format"].contains("duration")) {
    return -1;
  }
  return std::stod(info["format"]["duration"].get<std::string>());
}

TEST_P(RecordProgramTest, AKilledRecordingPlaysAndTheNextStartKeepsIt) {
  auto program = start({"--record-full"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  // Killed once the file holds about two seconds that play.
  const auto file = wait_for_playable(1.9);
  ASSERT_TRUE(file) << errors();
  const pid_t recorder = with_ffmpeg() ? recorder_child(program->pid()) : 0;
  if (with_ffmpeg()) {
    ASSERT_NE(recorder, 0) << errors();
  }
  ASSERT_TRUE(program->signal(SIGKILL));
  program->wait(10s);
  // No recorder outlives the program: its ffmpeg finishes the file and ends by itself.
  if (recorder != 0) {
    EXPECT_TRUE(ended(recorder));
  }
  EXPECT_GE(playable_seconds(*file), 1.9);
  if (recorder != 0) {
    // Finished, not abandoned: ffmpeg's index of the fragments ends the file. (Told to end more
    // than three times, as by one signal per thread of it, ffmpeg drops its last fragment.)
    std::ifstream in(*file, std::ios::binary | std::ios::ate);
    std::string tail(16, '\0');
    in.seekg(-16, std::ios::end);
    in.read(tail.data(), 16);
    EXPECT_NE(tail.find("mfro"), std::string::npos) << errors();
  }

  expect_next_start_keeps(*file);
  EXPECT_EQ(only_recording(), file);
}

TEST_P(RecordProgramTest, AFileSizeLimitEndsTheRecordingAsAFailureThatKeepsAPlayableFile) {
  auto program = start({"--record-full"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  const auto file = wait_for_playable(1.0);
  ASSERT_TRUE(file) << errors();
  // The process that writes the file: the program, or its ffmpeg.
  pid_t writer = program->pid();
  if (with_ffmpeg()) {
    const std::string found =
        command_output("pgrep -x -P " + std::to_string(program->pid()) + " ffmpeg");
    ASSERT_FALSE(found.empty()) << errors();
    writer = static_cast<pid_t>(std::stol(found));
  }
  // From now on the file may grow by a few bytes only. The program ignores SIGXFSZ; ffmpeg ends.
  std::error_code ignored;
  const auto limit = static_cast<rlim_t>(std::filesystem::file_size(*file, ignored) + 100);
  const struct rlimit lowered { limit, limit };
  ASSERT_EQ(::prlimit(writer, RLIMIT_FSIZE, &lowered, nullptr), 0);

  ASSERT_TRUE(wait_for_line("[record] recording failed: ")) << errors();
  const std::string cause = with_ffmpeg() ? "the file " : "File too large: ";
  EXPECT_NE(errors().find(cause + file->string()), std::string::npos) << errors();
  EXPECT_TRUE(program->running());
  EXPECT_EQ(errors().find("[brimlow] recorded "), std::string::npos) << errors();
  EXPECT_GE(playable_seconds(*file), 1.0) << errors();
  // The recording is over: a stop finds nothing to stop.
  auto stop = start({"--stop-record"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->wait(20s), 0);
  EXPECT_TRUE(wait_for_line("[record] not recording")) << errors();
}

// A second press right after the first: the recording stops as soon as it can. Its file plays,
// or, when the recorder had recorded nothing yet, there is none and the failure says so.
TEST_P(RecordProgramTest, AQuickToggleLeavesAPlayableFileOrNone) {
  auto program = start({"--record-full"});
  ASSERT_TRUE(program);
  // Pressed once the recorder runs: ffmpeg has then grabbed nothing yet, as a rule.
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  auto second = start({"--record-full"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(60s), 0) << errors();
  ASSERT_TRUE(wait_until(
      [&] {
        return errors().find("[brimlow] recorded ") != std::string::npos ||
               errors().find("[record] recording failed: ") != std::string::npos;
      },
      {}, 60s))
      << errors();
  const auto file = only_recording();
  if (errors().find("[brimlow] recorded ") != std::string::npos) {
    ASSERT_TRUE(file) << errors();
    EXPECT_GT(playable_seconds(*file), 0.0) << errors();
  } else {
    EXPECT_NE(errors().find("the screen could not be recorded"), std::string::npos) << errors();
    EXPECT_FALSE(file) << errors();
  }
  EXPECT_TRUE(program->running());
}

// An ffmpeg that grabs nothing: it runs until told to stop, then leaves its file empty.
class StubFfmpegProgramTest : public RecordProgramTest {
 protected:
  void SetUp() override {
    const auto stub = root() / "bin" / "ffmpeg";
    std::filesystem::create_directories(stub.parent_path());
    std::ofstream(stub) << "#!/bin/sh\n"
                           "trap 'echo \"x11grab: cannot grab the screen\" >&2; exit 1' INT TERM\n"
                           "while :; do sleep 1 </dev/null >/dev/null 2>&1 & wait $!; done\n";
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    prepare(stub.string());
  }
};

TEST_P(StubFfmpegProgramTest, AnFfmpegThatWritesNothingIsAFailure) {
  auto program = start({"--record-full"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  auto stop = start({"--stop-record"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->wait(60s), 0);
  ASSERT_TRUE(wait_for_line("[record] recording failed: the screen could not be recorded"))
      << errors();
  // ffmpeg's own words are for the debug log only.
  EXPECT_NE(errors().find("[brimlow] [ffmpeg, screen] x11grab: cannot grab the screen"),
            std::string::npos)
      << errors();
  EXPECT_EQ(errors().find("[brimlow] recorded "), std::string::npos) << errors();
  EXPECT_EQ(only_recording(), std::nullopt);
  EXPECT_TRUE(program->running());
}

// An ffmpeg that cannot finish when the program dies (as one stuck opening a sound source that
// delivers nothing) is killed soon after: no recorder outlives the program.
TEST_P(StubFfmpegProgramTest, AnFfmpegThatIgnoresTheProgramsEndIsKilled) {
  std::ofstream(root() / "bin" / "ffmpeg", std::ios::trunc)
      << "#!/bin/sh\n"
         "trap '' INT TERM\n"
         "while :; do sleep 1 </dev/null >/dev/null 2>&1 & wait $!; done\n";
  auto program = start({"--record-full"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  pid_t recorder = 0;
  ASSERT_TRUE(wait_until([&] { return (recorder = recorder_child(program->pid())) != 0; }, {}, 60s))
      << errors();
  ASSERT_TRUE(program->signal(SIGKILL));
  program->wait(10s);
  EXPECT_TRUE(ended(recorder));
}

// A Quit while ffmpeg is slow to end, let go well before the Quit's limit (an hour): until the
// program ends, its tray shows only that it quits, and a recording and a capture asked for by
// later starts are refused with a line each, never started; then the file is finished, called
// kept, and its mark is gone.
TEST_P(StubFfmpegProgramTest, AfterAQuitNothingNewStartsWhileTheRecordingFinishes) {
  const ScopedEnv limit("BRIMLOW_QUIT_LIMIT_MS", "3600000");
  auto bus = SessionBus::start();
  ASSERT_TRUE(bus);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
  FakeTrayHost host(bus->address);
  ASSERT_TRUE(host.ready());
  const auto gate = root() / "ffmpeg-may-end";
  write_held_stub(gate);
  auto program = start({"--record-full"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  ASSERT_TRUE(wait_for_playable(1.9)) << errors();
  ASSERT_TRUE(wait_until([&] { return !host.items().empty(); }, {}, 60s)) << errors();
  const std::string item = host.items().front();
  auto labels = [&] {
    std::vector<std::string> shown;
    if (auto menu = host.menu(item)) {
      for (const HostMenuEntry& entry : *menu) {
        shown.push_back(entry.separator ? "-" : entry.label + (entry.enabled ? "" : " (off)"));
      }
    }
    return shown;
  };
  std::optional<std::int32_t> quit_id;
  ASSERT_TRUE(wait_until(
      [&] {
        auto menu = host.menu(item);
        for (const HostMenuEntry& entry : menu ? *menu : std::vector<HostMenuEntry>{}) {
          if (entry.label == "Quit") quit_id = entry.dbus_id;
        }
        return quit_id.has_value();
      },
      {}, 60s))
      << errors();
  ASSERT_TRUE(host.click(item, *quit_id)) << errors();

  const std::vector<std::string> quitting{"Quitting\u2026 (off)"};
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_until([&] { return (seen = labels()) == quitting; }, {}, 60s))
      << ::testing::PrintToString(seen) << "\n"
      << errors();
  // A later start after the end would start a program of its own, which tells nothing.
  ASSERT_TRUE(program->running()) << "the finish ended before the later starts were made\n"
                                  << errors();
  for (const char* flag : {"--record-full", "--capture"}) {
    auto later = start({flag});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->wait(60s), 0) << flag << "\n" << errors();
  }
  EXPECT_TRUE(wait_for_line("[record] Brimlow is quitting: no new recording is started.\n"))
      << errors();
  EXPECT_TRUE(wait_for_line("[capture] Brimlow is quitting: no new capture is started.\n"))
      << errors();
  EXPECT_EQ(labels(), quitting) << errors();

  std::ofstream(gate) << "";
  EXPECT_EQ(program->wait(60s), 0) << errors();
  const std::string log = errors();
  std::size_t recordings = 0;
  for (auto at = log.find("[brimlow] recording "); at != std::string::npos;
       at = log.find("[brimlow] recording ", at + 1)) {
    ++recordings;
  }
  EXPECT_EQ(recordings, 1u) << log;
  const auto file = only_recording();
  ASSERT_TRUE(file) << log;
  EXPECT_NE(log.find("[brimlow] recorded " + file->string()), std::string::npos) << log;
  EXPECT_EQ(log.find("did not finish"), std::string::npos) << log;
  EXPECT_GE(playable_seconds(*file), 1.9) << log;
  EXPECT_TRUE(std::filesystem::is_empty(marks())) << log;
}

// A Quit while ffmpeg is held past the Quit's limit (the gate is never opened): the program ends
// at the limit all the same, leaving ffmpeg to finish on its own, and says what the file holds
// then; until the process has ended the recording is still its own, and a start made meanwhile
// keeps what plays once it has.
TEST_P(StubFfmpegProgramTest, AQuitPastItsLimitLeavesTheFileToTheStartAfterItsEnd) {
  write_held_stub(root() / "never");
  take_notices_unanswered();
  std::optional<ChildProcess> program;
  {
    // Well below the recorder's own wait for ffmpeg after the stop (2.5 s): at the limit ffmpeg
    // still runs.
    const ScopedEnv limit("BRIMLOW_QUIT_LIMIT_MS", "300");
    program = start({"--record-full"});
  }
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  const auto file = wait_for_playable(1.9);
  ASSERT_TRUE(file) << errors();
  const std::string words = fmt::format(
      "[record] the recording did not finish within 0.3 s: ffmpeg is still finishing {} on its own "
      "({} bytes written so far), and the next start makes it play\n",
      file->string(), std::filesystem::file_size(*file));
  std::optional<ChildProcess> later;
  quit_past_the_limit(*program, *file, words, false, later);
  if (HasFatalFailure()) return;
  EXPECT_EQ(errors().find("[brimlow] recorded "), std::string::npos) << errors();

  expect_kept(*file,
              "[record] kept the recording left unfinished when Brimlow was quit during "
              "its stop: " +
                  file->string());
  EXPECT_TRUE(std::filesystem::is_empty(marks()));
}

// An end signal in the program's first instants, before its event loop runs, ends it as a Quit
// does (code 0), not by the signal's default.
TEST_P(StubFfmpegProgramTest, AnEndSignalRightAfterTheStartEndsTheProgramAsAQuit) {
  auto program = start({"--record-full"});
  ASSERT_TRUE(program);
  // Once the command has handed over to the full program, which it does with the end signals
  // held.
  const std::string full = std::filesystem::path(BRIMLOW_PROGRAM).parent_path() / "libexec";
  const std::string exe = "/proc/" + std::to_string(program->pid()) + "/exe";
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ignored;
        return std::filesystem::read_symlink(exe, ignored).parent_path() == full;
      },
      {}, 60s))
      << errors();
  ASSERT_TRUE(program->signal(SIGTERM));
  EXPECT_EQ(program->wait(60s), 0) << errors();
}

// Recordings with a microphone, whose picture and sound are kept apart until the stop.
class SoundRecordProgramTest : public RecordProgramTest {};

// Killed mid-recording, the program leaves the picture and the sound in parts, and its mark; their
// ffmpeg processes finish them and end; the next start joins them into one file that plays, with
// its sound, says so and removes the mark.
TEST_P(SoundRecordProgramTest, AKilledRecordingsPartsAreJoinedByTheNextStart) {
  auto program = start({"--record-full"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  const auto file = wait_for_playable(1.9);
  ASSERT_TRUE(file) << errors();
  std::vector<pid_t> recorders;
  {
    std::istringstream found(
        command_output("pgrep -x -P " + std::to_string(program->pid()) + " ffmpeg"));
    for (pid_t pid; found >> pid;) recorders.push_back(pid);
  }
  ASSERT_EQ(recorders.size(), 2u) << errors();
  ASSERT_TRUE(program->signal(SIGKILL));
  program->wait(10s);
  for (const pid_t recorder : recorders) {
    EXPECT_TRUE(ended(recorder));
  }
  EXPECT_TRUE(std::filesystem::exists(part_of(*file, "picture")));
  const auto mark = only_mark();
  ASSERT_TRUE(mark) << errors();
  EXPECT_TRUE(read_text(*mark).starts_with(file->string() + "\n")) << read_text(*mark);

  expect_next_start_joins_parts(*file);
  const auto info = probe(*file);
  ASSERT_TRUE(info.is_object()) << errors();
  EXPECT_EQ(info["streams"].size(), 2u) << errors();
  EXPECT_EQ(only_recording(), file);
}

// A Quit while the microphone's and the screen's ffmpeg are held past the Quit's limit: the program
// ends at the limit, says that the picture and the sound are kept apart and that the next start
// joins them; until the process has ended they are still its own, and a start made meanwhile
// joins them into one file with its sound once it has.
class HeldSoundProgramTest : public RecordProgramTest {
 protected:
  void SetUp() override {
    write_held_stub(root() / "never");
    prepare((root() / "bin" / "ffmpeg").string());
  }
};

TEST_P(HeldSoundProgramTest, AQuitPastItsLimitLeavesThePartsForTheStartAfterItsEndToJoin) {
  take_notices_unanswered();
  std::optional<ChildProcess> program;
  {
    // Well below the recorder's own wait for ffmpeg after the stop (2.5 s): at the limit ffmpeg
    // still runs.
    const ScopedEnv limit("BRIMLOW_QUIT_LIMIT_MS", "300");
    program = start({"--record-full"});
  }
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  const auto file = wait_for_playable(1.9);
  ASSERT_TRUE(file) << errors();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(part_of(*file, "sound")); }, {}, 60s))
      << errors();
  std::optional<ChildProcess> later;
  quit_past_the_limit(*program, *file,
                      fmt::format("[record] the recording did not finish within 0.3 s: its "
                                  "picture and sound are kept apart beside {}, and the next start "
                                  "joins them into it\n",
                                  file->string()),
                      true, later);
  if (HasFatalFailure()) return;
  EXPECT_EQ(errors().find("[brimlow] recorded "), std::string::npos) << errors();

  // The user quit: the start says so, never that the program ended during the recording.
  expect_parts_joined(*file,
                      fmt::format("[record] made the recording {} (left unfinished when Brimlow "
                                  "was quit during its stop) into one file",
                                  file->string()));
  EXPECT_FALSE(std::filesystem::exists(join_file(*file)));
  EXPECT_EQ(errors().find("cut short"), std::string::npos) << errors();
}

INSTANTIATE_TEST_SUITE_P(Stub, HeldSoundProgramTest,
                         ::testing::Values(Setup{"", "640x480", 640, 480, "steady"}),
                         [](const auto&) { return std::string("held_640_steady"); });

INSTANTIATE_TEST_SUITE_P(Sounds, SoundRecordProgramTest,
                         ::testing::Values(Setup{"/usr/bin/ffmpeg", "640x480", 640, 480, "steady"}),
                         [](const auto&) { return std::string("ffmpeg_640_steady"); });

// The screen shows the time (a code of the steady clock's milliseconds, renewed every 2 ms) while
// it is recorded with a microphone.
class TimeCodedRecordingTest : public RecordProgramTest {};

// What the pictures show follows the screen, without a long stand-still (a bursty microphone must
// not hold the picture back), and ends at the stop: no picture shows an instant after the stop
// reached the program, but for ffmpeg's grab in flight then. Loose bounds, not speed targets: the
// stand-stills are held against those of a plain ffmpeg without a microphone recording the same
// screen beside it, which tells what the machine allowed a grab at that moment.
TEST_P(TimeCodedRecordingTest, ThePicturesFollowTheScreenUntilTheStop) {
  TimeCodePainter painter(display());
  ASSERT_TRUE(painter.painting());
  // Running before it is asked, as from its tray: the program's own start, beside a recording
  // it starts at once, holds ffmpeg's pictures back for about 1.5 s.
  auto program = start();
  ASSERT_TRUE(program);
  ASSERT_TRUE(wait_for_line("settings page ready")) << errors();
  const std::int64_t asked = code_clock_ms();
  auto first = start({"--record-full"});
  ASSERT_TRUE(first);
  const auto plain_file = root() / "plain.mp4";
  std::vector<std::string> plain_args{"/usr/bin/ffmpeg"};
  for (auto& arg : single_ffmpeg_arguments(GetParam().screen, display(), "", plain_file,
                                           std::chrono::system_clock::now())) {
    plain_args.push_back(std::move(arg));
  }
  // Each picture once, as the recorder keeps them: repeats to fill 30 a second would take a slow
  // encoder's time from new pictures and make the plain one look stiller than the machine is.
  plain_args.insert(plain_args.end() - 1, {"-fps_mode", "vfr"});
  auto plain = ChildProcess::spawn(plain_args);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(wait_for_line("[brimlow] recording ")) << errors();
  ASSERT_TRUE(wait_for_playable(5.0)) << errors();
  const std::int64_t handed = code_clock_ms();
  auto second = start({"--stop-record"});
  ASSERT_TRUE(second);
  plain->signal(SIGINT);
  EXPECT_EQ(second->wait(60s), 0);
  const std::int64_t delivered = code_clock_ms();
  ASSERT_TRUE(wait_for_outcome()) << errors();
  const std::int64_t final_at = code_clock_ms();
  // ffmpeg ends an interrupted recording with 255.
  EXPECT_EQ(plain->wait(60s), 255);
  const auto file = only_recording();
  ASSERT_TRUE(file) << errors();
  // The stop's instant is when it reached the program, which says so on the same clock; the
  // hand-over before it (a process start) is the command's, not the recorder's.
  const std::string said = "the stop reached the recording at ";
  const std::string log = errors();
  const std::size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  const std::int64_t stop = std::stoll(log.substr(at + said.size()));
  ASSERT_GE(stop, handed);

  const auto pictures = read_coded_pictures(*file, stop);
  const auto seen = summarize_codes(pictures, stop);
  ASSERT_TRUE(seen.first) << pictures.size() << " pictures, none readable";
  const auto plain_seen = summarize_codes(read_coded_pictures(plain_file, stop), handed);
  ASSERT_TRUE(plain_seen.first) << "the plain ffmpeg beside it kept no readable picture";
  const std::string figures =
      fmt::format(
          "{} pictures ({} unreadable), {} new; first {} ms after the start, last {} ms "
          "before the stop; longest stand-still {} ms, from {} ms after the start "
          "(painter's {} ms); {} after the stop, by up to {} ms; the stop command ended "
          "{} ms after the stop, the file was final {} ms after it; plain ffmpeg beside it: {} "
          "new, longest stand-still {} ms, last {} ms before its stop\n",
          seen.pictures, seen.unreadable, seen.fresh, *seen.first - asked, stop - *seen.last,
          seen.longest_still_ms, seen.longest_still_from - asked, painter.longest_gap_ms(),
          seen.after_stop, seen.latest_past_stop_ms, delivered - stop, final_at - stop,
          plain_seen.fresh, plain_seen.longest_still_ms, handed - *plain_seen.last) +
      errors();
  EXPECT_LE(seen.unreadable * 10, seen.pictures) << figures;
  EXPECT_GE(*seen.first, asked) << figures;
  // Nothing from after the stop; ffmpeg may take the grab in flight then, up to a frame after it.
  if (with_ffmpeg()) {
    EXPECT_LE(seen.after_stop, 1u) << figures;
    EXPECT_LE(seen.latest_past_stop_ms, 50) << figures;
  } else {
    EXPECT_EQ(seen.after_stop, 0u) << figures;
  }
  // The picture moves on in steps no longer than the plain ffmpeg's, which waits on no sound, up
  // to the stop. Both grab the same painter (whose longest pause is added once more, as it may
  // fall on one and not the other) on a machine they share, but each is scheduled on its own: the
  // margin is a few frames of a busy machine, still well under the sound source's 2 s bursts
  // that a grab held back by the sound stands still at.
  constexpr std::int64_t kStillMargin = 500;
  const std::int64_t plain_still = std::max(plain_seen.longest_still_ms, handed - *plain_seen.last);
  const std::int64_t still_bound = plain_still + painter.longest_gap_ms() + kStillMargin;
  EXPECT_LE(seen.longest_still_ms, still_bound) << figures;
  EXPECT_LE(stop - *seen.last, still_bound) << figures;
  ::testing::Test::RecordProperty("figures", figures.substr(0, figures.find('\n')));
}

INSTANTIATE_TEST_SUITE_P(
    Sounds, TimeCodedRecordingTest,
    ::testing::Values(Setup{"/usr/bin/ffmpeg", "640x480", 640, 480, "steady"},
                      Setup{"/usr/bin/ffmpeg", "640x480", 640, 480, "bursty"},
                      Setup{"/usr/bin/ffmpeg", "3840x2160", 3840, 2160, "steady"},
                      Setup{"/usr/bin/ffmpeg", "3840x2160", 3840, 2160, "bursty"},
                      Setup{"", "640x480", 640, 480, "bursty"},
                      Setup{"", "3840x2160", 3840, 2160, "steady"}),
    [](const ::testing::TestParamInfo<Setup>& info) {
      return std::string(*info.param.ffmpeg ? "ffmpeg" : "builtin") + "_" +
             std::to_string(info.param.width) + "_" + info.param.sound;
    });

INSTANTIATE_TEST_SUITE_P(Stub, StubFfmpegProgramTest,
                         ::testing::Values(Setup{"", "640x480", 640, 480}));

// ffmpeg at the largest size users have as well: its encoder there runs behind the screen.
INSTANTIATE_TEST_SUITE_P(Recorders, RecordProgramTest,
                         ::testing::Values(Setup{"/usr/bin/ffmpeg", "640x480", 640, 480},
                                           Setup{"/usr/bin/ffmpeg", "3840x2160", 3840, 2160},
                                           Setup{"", "640x480", 640, 480}),
                         [](const ::testing::TestParamInfo<Setup>& info) {
                           return std::string(*info.param.ffmpeg ? "ffmpeg" : "builtin") + "_" +
                                  std::to_string(info.param.width);
                         });

}  // namespace
}  // namespace brimlow::test
