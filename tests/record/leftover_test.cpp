// The next start after a program that died while recording: the recorder the mark names is ended
// and waited for before its file is touched, and a file that any other process still writes is
// left as it is; parts are joined, or kept with their mark until a later start can join them; a
// mark names only its recording and that recording's own parts. A shell script stands in for the
// recorder: on SIGINT it writes the rest of the box it had begun, as ffmpeg finishes its file.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/mp4/join.hpp"
#include "platform/mp4/mp4.hpp"
#include "platform/mp4/probe.hpp"
#include "platform/process/child_process.hpp"
#include "record/recording.hpp"
#include "shell/app.hpp"
#include "support/test_servers.hpp"

extern char** environ;

namespace brimlow {
namespace {

using test::TempDir;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The marks left in the configuration folder `config`, of either kind.
std::vector<std::string> marks_in(const std::filesystem::path& config) {
  std::vector<std::string> found;
  std::error_code ignored;
  if (std::filesystem::exists(config / "recording-in-progress"))
    found.push_back("recording-in-progress");
  for (const auto& entry :
       std::filesystem::directory_iterator(config / "recordings-in-progress", ignored)) {
    found.push_back(entry.path().filename().string());
  }
  return found;
}

// An application whose notices to the user are kept.
struct TellingApp {
  explicit TellingApp(const std::filesystem::path& config) : app(config) {
    std::filesystem::create_directories(config);
    record::RecordLinks links;
    links.show_note = [this](shell::App&, const std::string& text) { told.push_back(text); };
    links.show_failure = [this](shell::App&, const std::string& text) { told.push_back(text); };
    app.manage<record::RecordLinks>(std::move(links));
  }
  std::string all_told() const {
    std::string text;
    for (const auto& line : told) text += line + "\n";
    return text;
  }
  shell::MemoryApp app;
  std::vector<std::string> told;
};

// A stand-in recorder appending to `file`, reaped as soon as it ends (a zombie would still count
// as running).
class StandIn {
 public:
  explicit StandIn(const std::filesystem::path& file) {
    const std::string script =
        "exec 3>>\"$1\"; trap 'printf 0123456789ab >&3; exit 0' INT; "
        "echo ready > \"$1.ready\"; while :; do sleep 0.01; done";
    const std::string path = file.string();
    // A sign left by an earlier stand-in would not say that this one has the file open.
    std::filesystem::remove(path + ".ready");
    const char* argv[] = {"sh", "-c", script.c_str(), "sh", path.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = 0;
      return;
    }
    reaper_ = std::thread([this] {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      ended_ = true;
    });
    test::wait_until([&] { return std::filesystem::exists(path + ".ready"); });
  }
  ~StandIn() {
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
    if (reaper_.joinable()) reaper_.join();
  }
  platform::ProcessId id() const { return {pid_, platform::process_start_time(pid_).value_or(0)}; }

 private:
  pid_t pid_ = 0;
  std::atomic<bool> ended_{false};
  std::thread reaper_;
};

TEST(RecordLeftover, TheMarkedRecorderFinishesFirstAndNoOtherWriterHasItsFileCut) {
  TempDir dir;
  // Two seconds of pictures, then the start of a box whose rest the stand-in writes when it is
  // ended: cut before it finished, the file would end in 12 stray bytes.
  const auto made = dir.path() / "made.mp4";
  {
    auto writer = platform::make_mp4_writer(
        {.width = 64, .height = 48, .video_bit_rate = 1'000'000, .path = made});
    ASSERT_TRUE(writer) << writer.error();
    auto frame = std::make_shared<platform::Yuv420Frame>(platform::Yuv420Frame::make(64, 48));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE((*writer)->write_video(frame, i));
    ASSERT_TRUE((*writer)->finish());
  }
  const std::string whole = read_all(made);
  const std::string box_start = std::string(
                                    "\0\0\0\x18"
                                    "free",
                                    8) +
                                "abcd";
  const std::string finished = whole + box_start + "0123456789ab";

  struct Case {
    const char* what;
    bool named;            // the mark names the stand-in as the recording's writer
    std::string expected;  // the file afterwards
  };
  const Case cases[] = {
      {"the marked recorder is ended and waited for", true, finished},
      {"a writer the mark does not name keeps its file uncut", false, whole + box_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir.path() / "recording.mp4";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole << box_start;
    StandIn writer(file);
    ASSERT_NE(writer.id().start_time, 0u);
    shell::MemoryApp app(dir.path() / "config");
    std::filesystem::create_directories(dir.path() / "config");
    record::remember_recording(app, file,
                               c.named ? std::vector<platform::ProcessId>{writer.id()}
                                       : std::vector<platform::ProcessId>{});

    record::keep_interrupted_recording(app);

    EXPECT_EQ(platform::process_runs(writer.id()), !c.named);
    EXPECT_EQ(read_all(file), c.expected);
    // A file still written by another is looked at again by the next start.
    EXPECT_EQ(marks_in(dir.path() / "config").size(), c.named ? 0u : 1u);
  }
}

// A file the dead program's recorder left without a picture that plays is no recording: it goes,
// and the user hears that nothing could be kept.
TEST(RecordLeftover, AFileWithoutPictureIsRemoved) {
  TempDir dir;
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not a video", std::string("\0\0\0\x10"
                                  "ftypisom",
                                  12) +
                          "junk"},
  };
  for (const auto& [what, content] : cases) {
    SCOPED_TRACE(what);
    const auto file = dir.path() / "recording.mp4";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    TellingApp telling(dir.path() / "config");
    record::remember_recording(telling.app, file);
    record::keep_interrupted_recording(telling.app);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(marks_in(dir.path() / "config"), std::vector<std::string>{});
    EXPECT_NE(telling.all_told().find("nothing of it could be kept"), std::string::npos)
        << telling.all_told();
  }
}

// A picture part and a sound part as a kill of the program and its ffmpeg processes leaves them:
// fragmented, stamped a moment after a common zero, each cut off mid-fragment. Made once.
struct KilledParts {
  std::filesystem::path picture;
  std::filesystem::path sound;
};
const KilledParts& killed_parts() {
  static TempDir dir;
  static const KilledParts parts = [] {
    const KilledParts made{dir.path() / "picture.mp4", dir.path() / "sound.mp4"};
    const auto make = [](const std::string& input, const std::string& codec,
                         const std::filesystem::path& out) {
      return test::run_command(
          {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", input, "-t", "3",
           "-output_ts_offset", "0.4", "-c:" + codec.substr(0, 1), codec.substr(2), "-movflags",
           "frag_keyframe+delay_moov+default_base_moof", "-frag_duration", "500000", out.string()});
    };
    if (make("testsrc=size=64x48:rate=30", "v:libx264", made.picture) != 0 ||
        make("sine=frequency=440:sample_rate=48000", "a:aac", made.sound) != 0) {
      return KilledParts{};
    }
    for (const auto& part : {made.picture, made.sound}) {
      std::filesystem::resize_file(part, std::filesystem::file_size(part) - 700);
    }
    return made;
  }();
  return parts;
}

// A recording killed with its parts beside it, in `folder`, marked as the recorder marks it.
struct KilledRecording {
  std::filesystem::path file;
  std::filesystem::path picture;
  std::filesystem::path sound;
  std::filesystem::path partial;  // what a join under way writes
  explicit KilledRecording(const std::filesystem::path& folder)
      : file(folder / "recording.mp4"),
        picture(folder / ".recording.mp4.picture.mp4"),
        sound(folder / ".recording.mp4.sound.mp4"),
        partial(folder / ".recording.mp4.k3Xq9Z.joining") {}
  // `relative`: marked by paths relative to the working directory, as a save folder set as a
  // relative path gives them.
  ::testing::AssertionResult lay_out(shell::App& app, bool relative = false) const {
    if (killed_parts().picture.empty()) return ::testing::AssertionFailure() << "ffmpeg failed";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file).close();  // the placeholder the start reserved
    std::filesystem::copy_file(killed_parts().picture, picture);
    std::filesystem::copy_file(killed_parts().sound, sound);
    auto named = [&](const std::filesystem::path& path) {
      return relative ? std::filesystem::relative(path) : path;
    };
    record::remember_recording(app, named(file), {}, {named(picture), named(sound)});
    return ::testing::AssertionSuccess();
  }
  // The recording plays with its sound, and its parts are gone.
  ::testing::AssertionResult joined() const {
    const auto content = platform::probe_video(file);
    if (!content) return ::testing::AssertionFailure() << content.error();
    if (content->frames <= 30 || !content->audio || content->audio_seconds <= 1.0) {
      return ::testing::AssertionFailure()
             << content->frames << " pictures, sound " << content->audio_seconds << " s";
    }
    if (std::filesystem::exists(picture) || std::filesystem::exists(sound)) {
      return ::testing::AssertionFailure() << "the parts are still there";
    }
    return ::testing::AssertionSuccess();
  }
};

// What the next start does with the parts of a killed recording: joined into one file that plays
// (the parts go once it is on the disk), or kept with their mark when the join fails, so that a
// later start joins them; nothing kept when there is no picture. No empty file is left under the
// recording's name, and the user is told either way.
TEST(RecordLeftover, PartsLeftByAKilledRecordingAreJoinedOrKeptForTheNextStart) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  using Step = std::function<void(const KilledRecording&)>;
  struct Case {
    const char* what;
    Step before;  // what the program's end left besides the parts
    bool joined;  // the first start joins them
    bool kept;    // ... or keeps them, with their mark
    const char* told;
    Step then;              // made right before a second start, which joins them
    bool relative = false;  // the recording was marked by paths relative to the working directory
  };
  const Case cases[] = {
      {"joined", {}, true, false, "was kept", {}},
      {"a join cut short by the program's end left its partial file",
       [](const KilledRecording& r) { std::ofstream(r.partial) << "half a file"; },
       true,
       false,
       "was kept",
       {}},
      {"joined before the program ended, its parts not yet removed",
       [](const KilledRecording& r) {
         for (const auto& part : {r.picture, r.sound})
           ASSERT_TRUE(platform::keep_interrupted_mp4(part));
         ASSERT_TRUE(platform::join_recording(r.picture, r.sound, r.file));
       },
       true,
       false,
       "was kept",
       {}},
      {"saved in a folder given relative to the working directory",
       {},
       true,
       false,
       "was kept",
       {},
       true},
      {"a join that fails is tried again by the next start",
       [](const KilledRecording& r) {
         // A sound part that cannot be read now.
         std::filesystem::rename(r.sound, r.sound.string() + ".aside");
         std::filesystem::create_directories(r.sound / "in the way");
       },
       false, true, "is kept as parts",
       [](const KilledRecording& r) {
         std::filesystem::remove_all(r.sound);
         std::filesystem::rename(r.sound.string() + ".aside", r.sound);
       }},
      {"no picture",
       [](const KilledRecording& r) {
         std::filesystem::copy_file(r.sound, r.picture,
                                    std::filesystem::copy_options::overwrite_existing);
       },
       false,
       false,
       "nothing of it could be kept",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TellingApp telling(dir.path() / "config");
    const KilledRecording recording(dir.path() / "shots");
    ASSERT_TRUE(recording.lay_out(telling.app, c.relative));
    if (c.before) c.before(recording);
    const std::string before = read_all(recording.file);

    record::keep_interrupted_recording(telling.app);

    EXPECT_NE(telling.all_told().find(c.told), std::string::npos) << telling.all_told();
    EXPECT_EQ(marks_in(dir.path() / "config").size(), c.kept ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(recording.picture), c.kept);
    EXPECT_EQ(std::filesystem::exists(recording.sound), c.kept);
    EXPECT_FALSE(std::filesystem::exists(recording.partial) && !c.kept);
    if (c.joined) {
      EXPECT_TRUE(recording.joined());
      // A file joined already stays as it was.
      if (!before.empty()) {
        EXPECT_EQ(read_all(recording.file), before);
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(recording.file));
    }
    if (!c.then) continue;
    c.then(recording);
    record::keep_interrupted_recording(telling.app);
    EXPECT_TRUE(recording.joined());
    EXPECT_EQ(marks_in(dir.path() / "config"), std::vector<std::string>{});
  }
}

// A small filesystem of its own at `folder`, gone with it; none where mounting is not permitted.
class SmallDisk {
 public:
  static std::unique_ptr<SmallDisk> mount(const std::filesystem::path& folder, std::size_t bytes) {
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return nullptr;
    return std::unique_ptr<SmallDisk>(new SmallDisk(folder));
  }
  ~SmallDisk() { ::umount2(folder_.c_str(), MNT_DETACH); }
  // Writes `file` until the disk is full.
  void fill(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }

 private:
  explicit SmallDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

// A start that finds no room on the disk to join a killed recording keeps its parts and its mark
// and says why; recordings made meanwhile are marked beside it without touching its mark; a
// later start with room joins it, and handles every recording marked by then.
TEST(RecordLeftover, PartsWaitForRoomOnTheDiskAndAreJoinedByALaterStart) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  TempDir dir;
  const auto disk = SmallDisk::mount(dir.path() / "shots", 1 << 20);
  if (!disk) GTEST_SKIP() << "cannot mount a small filesystem here: " << std::strerror(errno);
  TellingApp telling(dir.path() / "config");
  const KilledRecording recording(dir.path() / "shots");
  ASSERT_TRUE(recording.lay_out(telling.app));
  disk->fill(dir.path() / "shots" / "filler");

  record::keep_interrupted_recording(telling.app);

  EXPECT_NE(telling.all_told().find("is kept as parts and will be made into one file once there "
                                    "is room on the disk"),
            std::string::npos)
      << telling.all_told();
  EXPECT_TRUE(std::filesystem::exists(recording.picture));
  EXPECT_TRUE(std::filesystem::exists(recording.sound));
  EXPECT_FALSE(std::filesystem::exists(recording.file));
  EXPECT_FALSE(std::filesystem::exists(recording.partial));
  ASSERT_EQ(marks_in(dir.path() / "config").size(), 1u);

  // This run records on: one recording finishes, another is cut short by the program's end.
  const auto finished = dir.path() / "elsewhere" / "finished.mp4";
  const auto cut_short = dir.path() / "elsewhere" / "cut short.mp4";
  std::filesystem::create_directories(finished.parent_path());
  record::remember_recording(telling.app, finished);
  record::remember_recording(telling.app, cut_short);
  record::forget_recording_mark(telling.app, finished);
  std::ofstream(cut_short).close();
  EXPECT_EQ(marks_in(dir.path() / "config").size(), 2u);

  std::filesystem::remove(dir.path() / "shots" / "filler");
  telling.told.clear();
  record::keep_interrupted_recording(telling.app);

  EXPECT_TRUE(recording.joined());
  EXPECT_FALSE(std::filesystem::exists(cut_short));  // it held nothing
  EXPECT_EQ(marks_in(dir.path() / "config"), std::vector<std::string>{});
  EXPECT_NE(telling.all_told().find("was kept: " + recording.file.string()), std::string::npos)
      << telling.all_told();
}

// A mark edited by hand, or not of this program, makes it touch no file but its recording and
// that recording's own parts. The single mark of earlier versions is read as one of the marks.
TEST(RecordLeftover, AMarkNamesOnlyItsRecordingAndItsOwnParts) {
  struct Case {
    const char* what;
    bool old_kind;                  // the single mark of earlier versions
    std::string text;               // "@" stands for the folder
    std::vector<std::string> gone;  // of the files below
  };
  const Case cases[] = {
      {"a relative path", false, "recording.mp4\n", {}},
      {"a name that is not a recording's", false, "@/notes.txt\n", {}},
      {"a name that is only the extension", false, "@/.mp4\n", {}},
      {"parts that are not the recording's own",
       false,
       "@/recording.mp4\npart @/victim.mp4\npart @/.other.mp4.picture.mp4\n"
       "part @/.recording.mp4.picture.mp4/../victim.mp4\n",
       {"recording.mp4"}},
      {"a mark of the earlier kind", true, "@/recording.mp4\n", {"recording.mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TellingApp telling(dir.path() / "config");
    const auto folder = dir.path() / "shots";
    std::filesystem::create_directories(folder);
    // Empty files go as recordings that hold nothing: only those of the recording may.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"recording.mp4", ""},
        {"notes.txt", ""},
        {".mp4", ""},
        {"victim.mp4", "keep me"},
        {".other.mp4.picture.mp4", "keep me"},
    };
    for (const auto& [name, content] : files) std::ofstream(folder / name) << content;
    std::string text = c.text;
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) {
      text.replace(at, 1, folder.string());
    }
    const auto mark = c.old_kind ? dir.path() / "config" / "recording-in-progress"
                                 : dir.path() / "config" / "recordings-in-progress" / "hand.mark";
    std::filesystem::create_directories(mark.parent_path());
    std::ofstream(mark) << text;

    record::keep_interrupted_recording(telling.app);

    for (const auto& [name, content] : files) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
      EXPECT_EQ(std::filesystem::exists(folder / name), !gone) << name;
      if (!gone) {
        EXPECT_EQ(read_all(folder / name), content) << name;
      }
    }
    EXPECT_EQ(marks_in(dir.path() / "config"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace brimlow
