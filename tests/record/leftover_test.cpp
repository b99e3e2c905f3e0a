// The next start after a program that died while recording: the recorder the mark names is ended
// and waited for before its file is touched, and a file that any other process still writes is
// left as it is; parts are joined, or kept with their mark until a later start can join them; a
// mark names only its recording and that recording's own parts. A shell script stands in for the
// recorder: on SIGINT it writes the rest of the box it had begun, as ffmpeg finishes its file.
// A mark whose program still records (its lock is held, or its process of this boot runs) or that
// was made on another machine is left alone; a recording without a mark is told at its start and
// promised to no later start; the words name why the recording waited.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/files/durable_file.hpp"
#include "platform/mp4/join.hpp"
#include "platform/mp4/mp4.hpp"
#include "platform/mp4/probe.hpp"
#include "platform/process/child_process.hpp"
#include "record/ffmpeg.hpp"
#include "record/recording.hpp"
#include "settings/settings_file.hpp"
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

// The marks left in the configuration folder `config`, of either kind; `locks`: with the files
// their locks are taken on.
std::vector<std::string> marks_in(const std::filesystem::path& config, bool locks = false) {
  std::vector<std::string> found;
  std::error_code ignored;
  if (std::filesystem::exists(config / "recording-in-progress"))
    found.push_back("recording-in-progress");
  for (const auto& entry :
       std::filesystem::directory_iterator(config / "recordings-in-progress", ignored)) {
    const std::string name = entry.path().filename().string();
    if (locks || !name.ends_with(".lock")) found.push_back(name);
  }
  return found;
}

// Marks `file` as a program does that then ends during the recording: its lock goes with it.
void remember_and_end(const std::filesystem::path& config, const std::filesystem::path& file,
                      const std::vector<platform::ProcessId>& writers = {},
                      const std::vector<std::filesystem::path>& parts = {}) {
  shell::MemoryApp program(config);
  std::filesystem::create_directories(config);
  const auto marked = record::remember_recording(program, file, writers, parts);
  ASSERT_TRUE(marked) << marked.error();
}

// Links that keep what the user is told: all of it in `told`, the failures also in `failures`.
record::RecordLinks telling_links(std::vector<std::string>& told,
                                  std::vector<std::string>& failures) {
  record::RecordLinks links;
  links.show_note = [&told](shell::App&, const std::string& text) { told.push_back(text); };
  links.show_failure = [&told, &failures](shell::App&, const std::string& text) {
    told.push_back(text);
    failures.push_back(text);
  };
  links.show_notice = [&told](shell::App&, const std::string& text) { told.push_back(text); };
  return links;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// An application whose notices to the user are kept.
struct TellingApp {
  explicit TellingApp(const std::filesystem::path& config) : app(config) {
    std::filesystem::create_directories(config);
    app.manage<record::RecordLinks>(telling_links(told, failures));
  }
  std::string all_told() const { return joined(told); }
  shell::MemoryApp app;
  std::vector<std::string> told;
  std::vector<std::string> failures;  // of `told`, those shown as a failure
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

// The start of a box, as a recorder cut off in its midst leaves it, and the rest the stand-in
// writes when it is ended.
const std::string kBoxStart = std::string(
                                  "\0\0\0\x18"
                                  "free",
                                  8) +
                              "abcd";
constexpr std::string_view kBoxRest = "0123456789ab";

// Two seconds of pictures in a file that plays, made once.
const std::string& two_seconds() {
  static const std::string bytes = [] {
    TempDir dir;
    const auto made = dir.path() / "made.mp4";
    auto writer = platform::make_mp4_writer(
        {.width = 64, .height = 48, .video_bit_rate = 1'000'000, .path = made});
    if (!writer) return std::string();
    auto frame = std::make_shared<platform::Yuv420Frame>(platform::Yuv420Frame::make(64, 48));
    for (int i = 0; i < 60; ++i) {
      if (!(*writer)->write_video(frame, i)) return std::string();
    }
    if (!(*writer)->finish()) return std::string();
    return read_all(made);
  }();
  return bytes;
}

TEST(RecordLeftover, TheMarkedRecorderFinishesFirstAndNoOtherWriterHasItsFileCut) {
  TempDir dir;
  // Two seconds of pictures, then the start of a box whose rest the stand-in writes when it is
  // ended: cut before it finished, the file would end in 12 stray bytes.
  const std::string& whole = two_seconds();
  ASSERT_FALSE(whole.empty());
  const std::string box_start = kBoxStart;
  const std::string finished = whole + box_start + std::string(kBoxRest);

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
    remember_and_end(dir.path() / "config", file,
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
    remember_and_end(dir.path() / "config", file);
    record::keep_interrupted_recording(telling.app);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(marks_in(dir.path() / "config", true), std::vector<std::string>{});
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
  explicit KilledRecording(const std::filesystem::path& folder,
                           const std::string& name = "recording.mp4")
      : file(folder / name),
        picture(folder / ("." + name + ".picture.mp4")),
        sound(folder / ("." + name + ".sound.mp4")),
        partial(folder / ("." + name + ".k3Xq9Z.joining")) {}
  // The parts as the program's end left them, back in their places.
  void parts_back() const {
    for (const auto& [made, part] : {std::pair(killed_parts().picture, picture),
                                     std::pair(killed_parts().sound, sound)}) {
      std::filesystem::copy_file(made, part, std::filesystem::copy_options::overwrite_existing);
    }
  }
  // `relative`: marked by paths relative to the working directory, as a save folder set as a
  // relative path gives them.
  ::testing::AssertionResult lay_out(const std::filesystem::path& config,
                                     bool relative = false) const {
    if (killed_parts().picture.empty()) return ::testing::AssertionFailure() << "ffmpeg failed";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file).close();  // the placeholder the start reserved
    parts_back();
    auto named = [&](const std::filesystem::path& path) {
      return relative ? std::filesystem::relative(path) : path;
    };
    shell::MemoryApp program(config);
    if (auto marked =
            record::remember_recording(program, named(file), {}, {named(picture), named(sound)});
        !marked) {
      return ::testing::AssertionFailure() << marked.error();
    }
    return ::testing::AssertionSuccess();  // the program ends here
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
    ASSERT_TRUE(recording.lay_out(dir.path() / "config", c.relative));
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
    EXPECT_EQ(marks_in(dir.path() / "config", true), std::vector<std::string>{});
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
  ASSERT_TRUE(recording.lay_out(dir.path() / "config"));
  disk->fill(dir.path() / "shots" / "filler");

  record::keep_interrupted_recording(telling.app);

  EXPECT_NE(telling.all_told().find("is kept as parts and will be made into one file when Brimlow "
                                    "next starts with room on the disk"),
            std::string::npos)
      << telling.all_told();
  EXPECT_EQ(telling.failures, std::vector<std::string>{});  // kept: no failure
  EXPECT_TRUE(std::filesystem::exists(recording.picture));
  EXPECT_TRUE(std::filesystem::exists(recording.sound));
  EXPECT_FALSE(std::filesystem::exists(recording.file));
  EXPECT_FALSE(std::filesystem::exists(recording.partial));
  ASSERT_EQ(marks_in(dir.path() / "config").size(), 1u);

  // This run records on: one recording finishes, another is cut short by the program's end.
  const auto finished = dir.path() / "elsewhere" / "finished.mp4";
  const auto cut_short = dir.path() / "elsewhere" / "cut short.mp4";
  std::filesystem::create_directories(finished.parent_path());
  {
    shell::MemoryApp program(dir.path() / "config");
    ASSERT_TRUE(record::remember_recording(program, finished));
    ASSERT_TRUE(record::remember_recording(program, cut_short));
    record::forget_recording_mark(program, finished);
    std::ofstream(cut_short).close();
    EXPECT_EQ(marks_in(dir.path() / "config").size(), 2u);
  }

  std::filesystem::remove(dir.path() / "shots" / "filler");
  telling.told.clear();
  record::keep_interrupted_recording(telling.app);

  EXPECT_TRUE(recording.joined());
  EXPECT_FALSE(std::filesystem::exists(cut_short));  // it held nothing
  EXPECT_EQ(marks_in(dir.path() / "config", true), std::vector<std::string>{});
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
    EXPECT_EQ(marks_in(dir.path() / "config", true), std::vector<std::string>{});
  }
}

// A program that only waits, started as the recorder starts its processes (ended with the test).
class Sleeper {
 public:
  Sleeper() {
    const char* argv[] = {"sleep", "600", nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = 0;
    }
  }
  ~Sleeper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = 0;
};

// This machine and boot, as a mark names its owner's.
struct Machine {
  std::string boot;
  std::string host;
};
Machine this_machine() {
  Machine machine;
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::getline(in, machine.boot);
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  machine.host = name;
  return machine;
}

// Another process of the test that holds the lock of a mark until it is destroyed, as another
// program recording it, or settling it, does.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& mark) {
    const std::string file = mark.string() + ".lock";
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe after a fork of a process with threads.
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      if (::write(ready[1], "x", 1) != 1) ::_exit(1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char sign = 0;
    locked_ = pid_ > 0 && ::read(ready[0], &sign, 1) == 1;  // waits for the lock, or its end
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// A start settles a marked recording only when its owner is gone: its program ended (its lock
// went with it), its process id now names another process, or it ran in an earlier boot; or its
// stop let the parts go. While the program still records, holds the lock, or runs though its lock
// is free, and when it ran on another machine, the recording, its mark and its recorder are left
// alone; the last is told once.
TEST(RecordLeftover, OnlyARecordingWhoseOwnerIsGoneIsSettled) {
  const std::string& whole = two_seconds();
  ASSERT_FALSE(whole.empty());
  const Machine here = this_machine();
  ASSERT_FALSE(here.boot.empty());
  enum class Program { kRecords, kEnded, kEndedLockHeld, kEndedChildRuns, kNone };
  struct Case {
    const char* what;
    Program program;  // kNone: the mark is the lines below
    // The owner's line and what follows the writer's: `{pid}` and `{start}` name the owner's
    // process (the stand-in writer plays another program), `{later}` a start time it does not
    // have, `{boot}` and `{host}` are this machine's.
    const char* lines;
    bool settled;
    const char* told = "";
  };
  const Case cases[] = {
      {"its program still records it", Program::kRecords, "", false},
      {"another holds its lock", Program::kEndedLockHeld, "", false},
      {"its program ended", Program::kEnded, "", true},
      {"its program ended; a process it started since runs on", Program::kEndedChildRuns, "", true},
      {"no owner: written by an earlier version", Program::kNone, "", true},
      {"its process id names another process now", Program::kNone,
       "owner {pid} {later} {boot} {host}\n", true},
      {"it ran in an earlier boot", Program::kNone,
       "owner {pid} {start} 0123abcd-0000-0000-0000-000000000000 {host}\n", true},
      {"its program runs though its lock is free", Program::kNone,
       "owner {pid} {start} {boot} {host}\n", false},
      {"its stop kept the parts, and its program runs on", Program::kNone,
       "owner {pid} {start} {boot} {host}\nkept room\n", true},
      {"it ran on another machine", Program::kNone,
       "owner {pid} {start} 0123abcd-0000-0000-0000-000000000000 elsewhere.example\n", false,
       "was started by Brimlow on elsewhere.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto config = dir.path() / "config";
    const auto file = dir.path() / "recording.mp4";
    std::ofstream(file, std::ios::binary) << whole << kBoxStart;
    StandIn writer(file);
    ASSERT_NE(writer.id().start_time, 0u);
    TellingApp telling(config);
    std::optional<shell::MemoryApp> program;
    std::optional<LockHolder> holder;
    std::optional<Sleeper> child;
    if (c.program == Program::kNone) {
      std::string text =
          fmt::format("{}\n{} {}\n", file.string(), writer.id().pid, writer.id().start_time);
      std::string lines = c.lines;
      const std::pair<std::string, std::string> fields[] = {
          {"{pid}", std::to_string(writer.id().pid)},
          {"{start}", std::to_string(writer.id().start_time)},
          {"{later}", std::to_string(writer.id().start_time + 1)},
          {"{boot}", here.boot},
          {"{host}", here.host}};
      for (const auto& [field, value] : fields) {
        for (std::size_t at; (at = lines.find(field)) != std::string::npos;) {
          lines.replace(at, field.size(), value);
        }
      }
      std::filesystem::create_directories(config / "recordings-in-progress");
      std::ofstream(config / "recordings-in-progress" / "hand.mark") << text << lines;
    } else {
      program.emplace(config);
      ASSERT_TRUE(record::remember_recording(*program, file, {writer.id()}));
      // It inherits none of the program's descriptors: the lock goes with the program.
      if (c.program == Program::kEndedChildRuns) child.emplace();
      if (c.program != Program::kRecords) program.reset();
      if (c.program == Program::kEndedLockHeld) {
        const auto marks = marks_in(config);
        ASSERT_EQ(marks.size(), 1u);
        holder.emplace(config / "recordings-in-progress" / marks.front());
        ASSERT_TRUE(holder->locked());
      }
    }

    record::keep_interrupted_recording(telling.app);

    EXPECT_EQ(platform::process_runs(writer.id()), !c.settled);
    EXPECT_EQ(read_all(file),
              c.settled ? whole + kBoxStart + std::string(kBoxRest) : whole + kBoxStart);
    EXPECT_EQ(marks_in(config).size(), c.settled ? 0u : 1u);
    if (c.settled) {
      EXPECT_EQ(telling.told.size(), 1u) << telling.all_told();
      EXPECT_EQ(telling.failures, std::vector<std::string>{});
    } else if (*c.told) {
      ASSERT_EQ(telling.told.size(), 1u) << telling.all_told();
      EXPECT_NE(telling.told.front().find(c.told), std::string::npos) << telling.all_told();
      EXPECT_NE(telling.told.front().find("left alone"), std::string::npos);
    } else {
      EXPECT_EQ(telling.told, std::vector<std::string>{});
    }
  }
}

// A recorder whose stop keeps the parts apart, for `cause`: the parts a kill left (they join).
class PartsRecorder final : public record::Recorder {
 public:
  PartsRecorder(const std::filesystem::path& output, record::KeptCause cause)
      : parts_{record::part_file(output, "picture"), record::part_file(output, "sound")},
        cause_(cause) {
    std::filesystem::copy_file(killed_parts().picture, parts_[0]);
    std::filesystem::copy_file(killed_parts().sound, parts_[1]);
  }
  // The recorder's own words, which promise the next start.
  std::optional<std::string> stop() override {
    return "what was recorded is kept, and the next start tries again";
  }
  bool failed() const override { return true; }
  bool parts_left() const override { return true; }
  record::KeptCause kept_cause() const override { return cause_; }
  std::vector<std::filesystem::path> part_files() const override { return parts_; }

 private:
  std::vector<std::filesystem::path> parts_;
  record::KeptCause cause_;
};

// The program recording into `root`/shots with the recorders `make` gives (a PartsRecorder for
// `cause`), its configuration in `root`/config; what it tells the user is kept.
struct RecordingProgram {
  using Make = std::function<std::unique_ptr<record::Recorder>(const std::filesystem::path&)>;
  RecordingProgram(const std::filesystem::path& root, record::KeptCause cause)
      : RecordingProgram(root, [cause](const std::filesystem::path& output) {
          return std::make_unique<PartsRecorder>(output, cause);
        }) {}
  RecordingProgram(const std::filesystem::path& root, Make make)
      : app(std::make_shared<shell::MemoryApp>(root / "config")) {
    std::filesystem::create_directories(root / "config");
    app->manage<record::RecordState>();
    settings::Settings settings;
    settings.save_dir = (root / "shots").string();
    settings.mic = false;
    app->manage<settings::SettingsState>(std::move(settings));
    record::RecordLinks links = telling_links(told, failures);
    links.end_capture_session = [](shell::App&) { return false; };
    links.list_monitors =
        [](shell::App&) -> std::expected<std::vector<util::MonitorInfo>, std::string> {
      return std::vector<util::MonitorInfo>{{1, "ONE", 0, 0, 1280, 1024, 1, true}};
    };
    links.start_builtin =
        [make](
            shell::AppHandle, const record::RecordRequest&, const std::filesystem::path& path,
            record::MicChoice&) -> std::expected<std::unique_ptr<record::Recorder>, std::string> {
      return make(path);
    };
    app->manage<record::RecordLinks>(std::move(links));
  }
  // Starts a recording and gives its file.
  std::filesystem::path start() {
    record::RecordRequest request;
    request.monitor = util::MonitorInfo{1, "ONE", 0, 0, 1280, 1024, 1, true};
    request.width = 320;
    request.height = 240;
    if (auto started = record::start_recording_core(app, request, std::nullopt); !started) {
      ADD_FAILURE() << started.error();
      return {};
    }
    return record::recording_status_snapshot(*app).path;
  }
  std::shared_ptr<shell::MemoryApp> app;
  std::vector<std::string> told;
  std::vector<std::string> failures;
};

// A recording whose mark cannot be written goes on; the user hears once, at its start, why a
// crash would leave it to nobody, where its parts are and that the file under its name stays
// empty, and nothing promises it to a later start: a stop that keeps its parts apart says where
// they are and that nothing joins them; a start after a crash, finding no mark, touches nothing
// of it.
TEST(RecordLeftover, ARecordingWithoutAMarkIsToldAtItsStartAndPromisedToNoLaterStart) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  ASSERT_FALSE(killed_parts().picture.empty());
  struct Case {
    const char* what;
    record::KeptCause cause;
    bool stopped;  // else the program ends during the recording
    const char* at_stop;
  };
  const Case cases[] = {
      {"the disk was full at the stop", record::KeptCause::kNoSpace, true,
       "the disk is full; what was recorded is kept apart in"},
      {"the sound was late at the stop", record::KeptCause::kSoundLate, true,
       "the sound was still being written at the stop"},
      {"the program ended", record::KeptCause::kNone, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Where the marks go, a file: the folder cannot be made.
    std::filesystem::create_directories(dir.path() / "config");
    std::ofstream(dir.path() / "config" / "recordings-in-progress") << "in the way";
    std::vector<std::string> told;
    std::filesystem::path file;
    {
      RecordingProgram program(dir.path(), c.cause);
      file = program.start();
      ASSERT_FALSE(file.empty());
      ASSERT_EQ(program.told.size(), 1u) << joined(program.told);
      EXPECT_NE(
          program.told.front().find((dir.path() / "config" / "recordings-in-progress").string()),
          std::string::npos)
          << program.told.front();
      EXPECT_NE(program.told.front().find("no later start recovers it"), std::string::npos)
          << program.told.front();
      // The parts are hidden: after a crash the user finds them only from these words, which
      // also name the file under the recording's name that is left empty beside them.
      for (const auto& part :
           {record::part_file(file, "picture"), record::part_file(file, "sound")}) {
        EXPECT_NE(program.told.front().find(part.string()), std::string::npos)
            << program.told.front();
      }
      EXPECT_NE(program.told.front().find("the file " + file.string() + " stays empty"),
                std::string::npos)
          << program.told.front();
      if (c.stopped) {
        // A kept recording: the caller reports no failure of it.
        const auto finished = record::finish_recording(*program.app, record::FinishMode::kStop);
        EXPECT_TRUE(finished) << finished.error();
        ASSERT_EQ(program.told.size(), 2u) << joined(program.told);
        const std::string& said = program.told.back();
        EXPECT_NE(said.find(c.at_stop), std::string::npos) << said;
        for (const auto& part :
             {record::part_file(file, "picture"), record::part_file(file, "sound")}) {
          EXPECT_NE(said.find(part.string()), std::string::npos) << said;
        }
        EXPECT_NE(said.find("nothing joins them by itself"), std::string::npos) << said;
      }
      EXPECT_EQ(program.failures, std::vector<std::string>{});
      for (const auto& line : program.told) {
        EXPECT_EQ(line.find("next start"), std::string::npos) << line;
      }
    }
    TellingApp next(dir.path() / "config");
    record::keep_interrupted_recording(next.app);
    EXPECT_EQ(next.told, std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(record::part_file(file, "picture")));
    EXPECT_TRUE(std::filesystem::exists(record::part_file(file, "sound")));
    if (!c.stopped) {
      EXPECT_TRUE(std::filesystem::is_regular_file(file));
      EXPECT_TRUE(std::filesystem::is_empty(file));
    }
  }
}

// The stop that keeps the parts notes why in the mark, says when they will be joined (a kept
// recording: never as a failure), and lets them go; the start that joins them names that cause,
// and says "cut short when the program ended" only for a recording whose program did end.
TEST(RecordLeftover, TheWordsSayWhyTheRecordingWaited) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  ASSERT_FALSE(killed_parts().picture.empty());
  struct Case {
    const char* what;
    record::KeptCause cause;
    bool stopped;
    const char* at_stop;
    const char* at_next_start;
    // The mark's new copy cannot be written at the stop (as on the full disk): the cause still
    // reaches it.
    bool copy_refused = false;
  };
  const Case cases[] = {
      {"no room", record::KeptCause::kNoSpace, true,
       "made into the recording when Brimlow next starts with room on the disk",
       "kept as parts at its stop because the disk was full, is now one file with its sound"},
      {"no room, and none for the mark's new copy", record::KeptCause::kNoSpace, true,
       "made into the recording when Brimlow next starts with room on the disk",
       "kept as parts at its stop because the disk was full, is now one file with its sound", true},
      {"the sound late", record::KeptCause::kSoundLate, true,
       "as parts: what was recorded is kept, and the next start tries again",
       "kept as parts at its stop because its sound was late, is now one file with its sound"},
      {"the recorder does not say", record::KeptCause::kNone, true,
       "as parts: what was recorded is kept, and the next start tries again",
       "kept as parts at its stop because they could not be joined, is now one file"},
      {"the program ended", record::KeptCause::kNone, false, "",
       "The recording cut short when the program ended was kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::path file;
    {
      RecordingProgram program(dir.path(), c.cause);
      file = program.start();
      ASSERT_FALSE(file.empty());
      EXPECT_EQ(program.told, std::vector<std::string>{});
      if (c.stopped) {
        // The new copy's name taken by a folder: the copy cannot be made.
        std::filesystem::path refused;
        if (c.copy_refused) {
          const auto marks = marks_in(dir.path() / "config");
          ASSERT_EQ(marks.size(), 1u);
          refused = dir.path() / "config" / "recordings-in-progress" /
                    fmt::format("{}.{}.tmp", marks.front(), ::getpid());
          std::filesystem::create_directory(refused);
        }
        // Kept, so no failure for the caller to report ("recording failed") either.
        const auto finished = record::finish_recording(*program.app, record::FinishMode::kStop);
        if (!refused.empty()) std::filesystem::remove(refused);
        EXPECT_TRUE(finished) << finished.error();
        ASSERT_EQ(program.told.size(), 1u) << joined(program.told);
        EXPECT_NE(program.told.front().find(c.at_stop), std::string::npos) << program.told.front();
        EXPECT_EQ(program.failures, std::vector<std::string>{});
        EXPECT_EQ(program.told.front().find("once there is room"), std::string::npos);
        // Let go at the stop: any start joins them, this program's own included.
        EXPECT_EQ(marks_in(dir.path() / "config", true).size(), 1u);
      }
    }
    TellingApp next(dir.path() / "config");
    record::keep_interrupted_recording(next.app);
    EXPECT_NE(next.all_told().find(c.at_next_start), std::string::npos) << next.all_told();
    EXPECT_EQ(c.stopped, next.all_told().find("cut short") == std::string::npos) << next.all_told();
    EXPECT_EQ(next.failures, std::vector<std::string>{});
    EXPECT_TRUE(platform::probe_video(file).has_value());
    EXPECT_EQ(marks_in(dir.path() / "config", true), std::vector<std::string>{});
  }
}


// A recorder whose stop joins the parts a kill left into the recording and removes them, as the
// ffmpeg recorder's does, and says when the folder could not be flushed after the join.
class JoiningRecorder final : public record::Recorder {
 public:
  explicit JoiningRecorder(const std::filesystem::path& output)
      : recording_(output.parent_path(), output.filename().string()) {
    recording_.parts_back();
  }
  std::optional<std::string> stop() override {
    for (const auto& part : {recording_.picture, recording_.sound}) {
      (void)platform::keep_interrupted_mp4(part);
    }
    auto joined = platform::join_recording(recording_.picture, recording_.sound, recording_.file);
    if (!joined) return joined.error().text;
    for (const auto& part : {recording_.picture, recording_.sound}) std::filesystem::remove(part);
    unflushed_ = joined->not_durable.has_value();
    return joined->not_durable;
  }
  bool folder_unflushed() const override { return unflushed_; }
  std::vector<std::filesystem::path> part_files() const override {
    return {recording_.picture, recording_.sound};
  }

 private:
  KilledRecording recording_;
  bool unflushed_ = false;
};

// Every flush of a folder fails while it lives, as on a disk that fails.
struct FailingFolderFlushes {
  FailingFolderFlushes() { platform::fail_folder_flushes_for_test(EIO); }
  ~FailingFolderFlushes() { platform::fail_folder_flushes_for_test(0); }
};

// A file joined from its parts whose folder could not be flushed to the disk after the rename is
// in place, and the parts go; but its mark stays until a start has flushed the folder, so that
// parts a power loss brings back are never left without it. That start settles what it finds
// without telling again of a recording the user heard of, and joins again what a power loss
// undid.
TEST(RecordLeftover, AJoinedFileKeepsItsMarkUntilAStartHasFlushedItsFolder) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  ASSERT_FALSE(killed_parts().picture.empty());
  enum class Left {
    kStopJoined,      // the stop joined it, and its folder could not be flushed
    kCutShort,        // the program ended during the recording
    kCutShortJoined,  // ... after its join, before the parts went
  };
  using Step = std::function<void(const KilledRecording&)>;
  struct Case {
    const char* what;
    Left left;
    Step since;  // what became of the files after that (a power loss)
    bool first_start_cannot_flush;  // then a second start can
    const char* told_first;         // "": nothing
    const char* told_second = "";
    bool kept = true;  // the recording plays in the end
  };
  const Case cases[] = {
      {"joined at its stop", Left::kStopJoined, {}, true, ""},
      {"joined at its stop; a power loss brought its parts back", Left::kStopJoined,
       [](const KilledRecording& r) { r.parts_back(); }, false, ""},
      {"joined at its stop; a power loss took its name back and brought its parts back",
       Left::kStopJoined,
       [](const KilledRecording& r) {
         std::filesystem::resize_file(r.file, 0);
         r.parts_back();
       },
       false, "is now one file with its sound"},
      {"joined at its stop, and moved away since", Left::kStopJoined,
       [](const KilledRecording& r) { std::filesystem::remove(r.file); }, false, "", "", false},
      {"cut short; joined by a start", Left::kCutShort, {}, true, "was kept"},
      {"cut short after its join", Left::kCutShortJoined, {}, true, "", "was kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto config = dir.path() / "config";
    std::optional<KilledRecording> recording;
    if (c.left == Left::kStopJoined) {
      RecordingProgram program(dir.path(), [](const std::filesystem::path& output) {
        return std::make_unique<JoiningRecorder>(output);
      });
      const auto file = program.start();
      ASSERT_FALSE(file.empty());
      recording.emplace(file.parent_path(), file.filename().string());
      {
        FailingFolderFlushes failing;
        const auto finished = record::finish_recording(*program.app, record::FinishMode::kStop);
        ASSERT_TRUE(finished) << finished.error();
      }
      EXPECT_TRUE(recording->joined());
      EXPECT_EQ(marks_in(config).size(), 1u);
    } else {
      recording.emplace(dir.path() / "shots");
      ASSERT_TRUE(recording->lay_out(config));
      if (c.left == Left::kCutShortJoined) {
        for (const auto& part : {recording->picture, recording->sound}) {
          ASSERT_TRUE(platform::keep_interrupted_mp4(part));
        }
        ASSERT_TRUE(
            platform::join_recording(recording->picture, recording->sound, recording->file));
      }
    }
    if (c.since) c.since(*recording);

    // A start, while folders cannot be flushed or not, and what it tells the user ("": nothing).
    auto start = [&](bool cannot_flush, std::string_view told) {
      std::optional<FailingFolderFlushes> failing;
      if (cannot_flush) failing.emplace();
      TellingApp next(config);
      record::keep_interrupted_recording(next.app);
      EXPECT_EQ(next.failures, std::vector<std::string>{});
      if (told.empty()) {
        EXPECT_EQ(next.told, std::vector<std::string>{});
      } else {
        EXPECT_NE(next.all_told().find(told), std::string::npos) << next.all_told();
      }
    };
    start(c.first_start_cannot_flush, c.told_first);
    if (c.first_start_cannot_flush) {
      // What the parts hold is in the file; until its name is on the disk, the mark stays, and
      // the parts with it unless the join that made it is done.
      EXPECT_EQ(marks_in(config).size(), 1u);
      EXPECT_EQ(std::filesystem::exists(recording->picture), c.left == Left::kCutShortJoined);
      start(false, c.told_second);
    }
    EXPECT_EQ(marks_in(config, true), std::vector<std::string>{});
    if (c.kept) {
      EXPECT_TRUE(recording->joined());
    } else {
      EXPECT_FALSE(std::filesystem::exists(recording->file));
      EXPECT_FALSE(std::filesystem::exists(recording->picture));
    }
  }
}

}  // namespace
}  // namespace brimlow
