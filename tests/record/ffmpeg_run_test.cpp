// The ffmpeg recorder's children: stand-ins that never record, leave children behind, stand
// still, fail to write or end by itself; and real recordings with the system's ffmpeg of a
// private X server, without and with a microphone, through the faults of each part.

#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "platform/mp4/fragment_reach.hpp"
#include "platform/mp4/probe.hpp"
#include "platform/process/child_process.hpp"
#include "record/ffmpeg.hpp"
#include "record/ffmpeg_plan.hpp"
#include "support/test_servers.hpp"

namespace brimlow::test {
namespace {

using namespace std::chrono_literals;

// A stand-in for ffmpeg run by /bin/sh: `script` runs with $out naming the output file.
platform::ChildCommand stub(const std::filesystem::path& output, const std::string& script) {
  platform::ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "out=\"$0\"; " + script, output.string()};
  return command;
}

constexpr const char* kFirstPicture =
    "printf 'frame=1\\nout_time_us=33000\\nprogress=continue\\n'; ";

// What a recorder says ended its recording by itself, as its watcher thread says it.
class EndCause {
 public:
  explicit EndCause(record::Recorder& recorder) {
    recorder.watch([said = said_](const std::string& text) {
      std::lock_guard lock(said->mutex);
      said->text = text;
    });
  }
  std::optional<std::string> now() const {
    std::lock_guard lock(said_->mutex);
    return said_->text;
  }
  // Once said, or none when nothing was within `limit`.
  std::optional<std::string> wait(std::chrono::milliseconds limit) const {
    std::optional<std::string> text;
    wait_until([&] { return (text = now()).has_value(); }, {}, limit);
    return text;
  }

 private:
  struct Said {
    std::mutex mutex;
    std::optional<std::string> text;
  };
  std::shared_ptr<Said> said_ = std::make_shared<Said>();
};

// What a recorder tells the user while it runs.
class Told {
 public:
  explicit Told(record::Recorder& recorder) {
    recorder.tell([said = said_](const std::string& text) {
      std::lock_guard lock(said->mutex);
      said->texts.push_back(text);
    });
  }
  std::vector<std::string> now() const {
    std::lock_guard lock(said_->mutex);
    return said_->texts;
  }
  // The first notice that starts with `start`, once told, or none within `limit`.
  std::optional<std::string> wait(std::string_view start, std::chrono::milliseconds limit) const {
    std::optional<std::string> found;
    wait_until(
        [&] {
          for (const auto& text : now()) {
            if (text.starts_with(start)) found = text;
          }
          return found.has_value();
        },
        {}, limit);
    return found;
  }

 private:
  struct Said {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Said> said_ = std::make_shared<Said>();
};

// An ffmpeg that records nothing (it hangs deaf to the stop, with children of its own, or ends
// at once): the stop ends it and all it started, says the screen could not be recorded, and
// leaves no file and no mark, with a microphone part beside it or without.
TEST(FfmpegChild, AnFfmpegThatRecordsNothingIsEndedWithAllItStartedAndLeavesNothing) {
  struct Case {
    const char* what;
    std::string picture;               // the picture part's script
    std::optional<std::string> sound;  // the sound part's, when there is one
    std::size_t children = 0;          // processes it starts first
  };
  const std::string hang = "trap '' INT TERM; exec sleep 300";
  const std::string child =
      "(trap '' INT TERM; exec sleep 300) & echo $! >> \"$(dirname \"$out\")/pids\"; ";
  const std::vector<Case> cases{
      {"hangs with children", "trap '' INT TERM; echo 'cannot grab' >&2; " + child + child + "wait",
       std::nullopt, 2},
      {"hangs, with a microphone", hang, hang},
      {"ends at once, with a microphone", "exit 0", "exit 0"},
      {"makes an empty file and hangs, the microphone writes", ": > \"$out\"; " + hang,
       "printf 'sound' > \"$out\"; " + hang},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto output = dir.path() / "out.mp4";
    const auto pids = dir.path() / "pids";
    record::FfmpegParts parts;
    parts.picture_file = c.sound ? record::part_file(output, "picture") : output;
    parts.picture = stub(parts.picture_file, c.picture);
    if (c.sound) {
      parts.sound_file = record::part_file(output, "sound");
      parts.sound = stub(parts.sound_file, *c.sound);
    }
    auto recorder = record::run_ffmpeg_recorder(std::move(parts), output,
                                                {.quit_wait = 300ms, .late_sound = 300ms});
    ASSERT_TRUE(recorder) << recorder.error();
    std::vector<pid_t> started;
    ASSERT_TRUE(wait_until(
        [&] {
          std::istringstream text(std::filesystem::exists(pids) ? read_text(pids) : "");
          started.clear();
          for (pid_t pid; text >> pid;) started.push_back(pid);
          return started.size() == c.children;
        },
        {}, 30s))
        << started.size() << " of " << c.children << " children started";
    const auto processes = (*recorder)->processes();
    const auto problem = (*recorder)->stop();
    EXPECT_EQ(problem, "the screen could not be recorded");
    EXPECT_TRUE((*recorder)->failed());
    EXPECT_FALSE((*recorder)->still_writing());
    EXPECT_FALSE((*recorder)->parts_left());
    for (const auto& process : processes) EXPECT_FALSE(platform::process_runs(process));
    for (const pid_t pid : started) {
      EXPECT_TRUE(wait_until([&] { return !platform::process_start_time(pid); }, {}, 10s))
          << "process " << pid << " that the script started still runs";
    }
    for (const auto& file :
         {output, record::part_file(output, "picture"), record::part_file(output, "sound")}) {
      EXPECT_FALSE(std::filesystem::exists(file)) << file;
    }
  }
}

// A recording that cannot go on ends by itself as a failure named in plain words, also while
// ffmpeg still runs, from what can be seen of the process, the folder and the disk: ffmpeg's own
// words are not believed. What was written is kept unless it holds no picture (which would not
// play). The watcher hears of it once, whether it ended before or after the watch began.
TEST(FfmpegChild, AnEndOrARemovedFolderEndsTheRecordingAtOnce) {
  struct Case {
    const char* what;
    std::string script;
    std::string cause;    // with $dir replaced by the file's folder
    std::string problem;  // what the stop says first
  };
  const std::vector<Case> cases{
      {"it says the disk is full while the disk has room",
       "echo 'av_interleaved_write_frame(): No space left on device' >&2; exit 1",
       "the screen recording stopped unexpectedly", "the screen could not be recorded"},
      {"it ends by itself", "echo 'Cannot open display :99' >&2; exit 1",
       "the screen recording stopped unexpectedly", "the screen could not be recorded"},
      {"the save folder is removed",
       std::string(kFirstPicture) +
           "mv \"$(dirname \"$out\")\" \"$(dirname \"$out\").gone\"; exec sleep 30",
       "the save folder $dir was removed while recording",
       "the save folder $dir was removed while recording"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto output = dir.path() / "shots" / "out.mp4";
    std::filesystem::create_directories(output.parent_path());
    std::ofstream(output) << "kept";
    auto recorder =
        record::run_ffmpeg_recorder(stub(output, c.script), output, {.quit_wait = 300ms});
    ASSERT_TRUE(recorder) << c.what << ": " << recorder.error();
    const auto cause = EndCause(**recorder).wait(30s);
    ASSERT_TRUE(cause) << c.what;
    auto in_dir = [&](std::string text) {
      if (const auto at = text.find("$dir"); at != std::string::npos) {
        text.replace(at, 4, output.parent_path().string());
      }
      return text;
    };
    EXPECT_EQ(*cause, in_dir(c.cause)) << c.what;
    const auto problem = (*recorder)->stop();
    ASSERT_TRUE(problem) << c.what;
    EXPECT_TRUE(problem->starts_with(in_dir(c.problem))) << c.what << ": " << *problem;
    EXPECT_EQ(problem->find("ffmpeg"), std::string::npos) << c.what << ": " << *problem;
    EXPECT_TRUE((*recorder)->failed()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(output)) << c.what;
  }
}

// A part whose CPU time grows is slow, not stalled, however long its picture count stands
// still. One that stands still is told while the recording runs, and the recording goes on
// until the stop, which kills it.
TEST(FfmpegChild, ASlowChildRecordsOnAndAStoppedOneIsToldWhileItRuns) {
  TempDir dir;
  const auto output = dir.path() / "out.mp4";
  std::ofstream(output) << "kept";
  const auto busy = dir.path() / "busy";
  // Works without a new picture for three stall times, then keeps working.
  auto recorder = record::run_ffmpeg_recorder(
      stub(output, std::string(kFirstPicture) +
                       "read up rest </proc/uptime; end=$((${up%.*} + 4)); "
                       "while read up rest </proc/uptime && [ ${up%.*} -lt $end ]; do :; done; "
                       ": > '" +
                       busy.string() + "'; while :; do :; done"),
      output, {.quit_wait = 300ms, .stall = 1s});
  ASSERT_TRUE(recorder) << recorder.error();
  const EndCause ended(**recorder);
  const Told told(**recorder);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(busy); }, {}, 60s));
  EXPECT_EQ(told.now(), std::vector<std::string>{});
  const auto processes = (*recorder)->processes();
  ASSERT_EQ(processes.size(), 1u);
  ::kill(processes.front().pid, SIGSTOP);
  const auto notice = told.wait("The screen recording has stood still for 1 s", 60s);
  EXPECT_TRUE(notice) << ::testing::PrintToString(told.now());
  EXPECT_EQ(ended.now(), std::nullopt);
  // The stand-in writes no video: only that the stop ends it is of interest here.
  (void)(*recorder)->stop();
  EXPECT_FALSE(platform::process_runs(processes.front()));
}

TEST(FfmpegChild, ProgramThatCannotStart) {
  platform::ChildCommand command;
  command.program = "/nonexistent/ffmpeg";
  EXPECT_FALSE(platform::spawn_child(command));
}

// Sources: "mic" hands over 2 s of a tone at a time (bursty), "steady.monitor" sound (silence)
// as it happens, in real time, as a microphone does.
const std::vector<std::string> kSources{"module-sine-source source_name=mic rate=48000",
                                        "module-null-sink sink_name=steady rate=48000"};
const util::AudioInput kBursty{"mic", "Sine", false};
const util::AudioInput kSteady{"steady.monitor", "Steady", false};

// A 320x240 private X server and a sound server with `modules` loaded, an empty output file,
// and the microphone choice naming `device`: what the recordings with sound start from.
struct WithMicrophone {
  std::optional<XServer> x;
  SoundServer pulse;
  TempDir dir;
  std::filesystem::path output;
  util::MicChoice mic;

  // Fails the calling test fatally when a server does not come up.
  void start(const std::vector<std::string>& modules, util::AudioInput device) {
    x = XServer::start("320x240x24");
    ASSERT_TRUE(x);
    ASSERT_TRUE(pulse.start(modules));
    ASSERT_TRUE(wait_until([&] { return pulse.listening(); }, {}, 60s));
    ASSERT_TRUE(wait_until([] { return run_command({"pactl", "info"}) == 0; }, {}, 60s));
    ASSERT_TRUE(pulse.keep_prompt(device.id)) << device.id << " gave no sound";
    output = dir.path() / "out.mp4";
    std::ofstream(output).close();
    mic.device = std::move(device);
  }

  record::FfmpegParts parts(std::chrono::system_clock::time_point started) const {
    return record::ffmpeg_parts("/usr/bin/ffmpeg", {0, 0, 320, 240}, x->display, mic, output,
                                started);
  }
};

// The stamps of the file's video ("v") or sound ("a") packets: the first packet's start and the
// last one's end, seconds; none without packets.
struct Stamps {
  double first = 0;
  double end = 0;
};
std::optional<Stamps> stamps(const std::filesystem::path& file, const char* stream) {
  std::istringstream lines(command_output(std::string("ffprobe -v error -select_streams ") +
                                          stream +
                                          " -show_entries packet=pts_time,duration_time -of "
                                          "csv=p=0 '" +
                                          file.string() + "'"));
  std::optional<Stamps> found;
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (line.empty() || line[0] == 'N') continue;
    const double at = std::stod(line.substr(0, comma));
    const bool timed = comma != std::string::npos && line.find("N/A", comma) == std::string::npos;
    const double end = at + (timed ? std::stod(line.substr(comma + 1)) : 0);
    if (!found) found = Stamps{at, end};
    found->first = std::min(found->first, at);
    found->end = std::max(found->end, end);
  }
  return found;
}
std::optional<double> first_stamp(const std::filesystem::path& file, const char* stream) {
  const auto found = stamps(file, stream);
  return found ? std::optional<double>(found->first) : std::nullopt;
}

// The notes of a kept recording's words that the machine's load decides, checked against what
// the file holds and taken out; answers the other notes. The pictures a second it kept are named
// when fewer than half of 30 (its stand-stills, named on their own, not counted), and the sound's
// start when later than 0.3 s after the first picture. `stop` brackets the stop on the parts'
// clock; `picture_start` is where the pictures' stamps start on it.
std::vector<std::string> without_load_notes(const std::optional<std::string>& words,
                                            const std::filesystem::path& output,
                                            double picture_start, std::pair<double, double> stop) {
  std::vector<std::string> notes;
  for (std::size_t at = 0; words && at <= words->size();) {
    const std::size_t end = std::min(words->find("; ", at), words->size());
    notes.push_back(words->substr(at, end - at));
    at = end + 2;
  }
  const auto video = stamps(output, "v");
  const auto content = platform::probe_video(output);
  if (!video || !content) {
    ADD_FAILURE() << "no pictures in " << output;
    return notes;
  }
  const bool stood_still = std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
    return note.starts_with("the screen recording stood still");
  });
  const double seconds = video->end - video->first;
  const double frames = static_cast<double>(content->frames);
  const double least = frames / std::max(seconds, stop.second - picture_start);
  const double most = frames / std::max(seconds, stop.first - picture_start);
  bool told_fps = false;
  std::erase_if(notes, [&](const std::string& note) {
    double fps = 0;
    if (std::sscanf(note.c_str(), "kept %lf fps of 30 (the computer was too busy)", &fps) != 1) {
      return false;
    }
    EXPECT_EQ(note, fmt::format("kept {:.1f} fps of 30 (the computer was too busy)", fps));
    EXPECT_LT(fps, 15.05) << note;
    EXPECT_GE(fps, least - 0.05) << note << ": " << frames << " pictures";
    if (!stood_still) {
      EXPECT_LE(fps, most + 0.05) << note << ": " << frames << " pictures";
    }
    told_fps = true;
    return true;
  });
  if (least >= 15.05) {
    EXPECT_FALSE(told_fps) << *words;
  }
  if (most < 14.95 && !stood_still) {
    EXPECT_TRUE(told_fps) << frames << " pictures in " << seconds << " s to the stop at "
                          << stop.first - picture_start << " s: " << words.value_or("nothing");
  }
  const auto audio = stamps(output, "a");
  const double late = audio ? audio->first - video->first : 0;
  std::printf("[load] %.0f pictures: %.1f to %.1f a second; the sound starts %.2f s late\n", frames,
              least, most, late);
  const std::string late_note =
      fmt::format("the sound starts {:.1f} s after the first picture", late);
  const auto told_late = std::find_if(notes.begin(), notes.end(), [](const std::string& note) {
    return note.starts_with("the sound starts ");
  });
  if (late > 0.301) {
    EXPECT_NE(told_late, notes.end())
        << "the sound starts " << late << " s late; " << words.value_or("nothing");
  } else if (late < 0.299) {
    EXPECT_EQ(told_late, notes.end()) << "the sound starts " << late << " s late";
  }
  if (told_late != notes.end()) {
    EXPECT_EQ(*told_late, late_note) << "the sound starts " << late << " s late";
    notes.erase(told_late);
  }
  return notes;
}

TEST(FfmpegRun, RecordsAPlayableMp4OfTheArea) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  auto x = XServer::start("640x480x24");
  ASSERT_TRUE(x);
  TempDir dir;
  const auto output = dir.path() / "out.mp4";
  std::ofstream(output).close();

  record::RecordRequest request;
  request.monitor.scale = 1;
  request.x = 8;
  request.y = 8;
  request.width = 161;  // recorded as 160
  request.height = 120;
  // However slow the machine, the test's own time is the limit.
  auto recorder = record::run_ffmpeg_recorder(
      record::ffmpeg_parts("/usr/bin/ffmpeg", record::ffmpeg_geometry(request), x->display, {},
                           output, std::chrono::system_clock::now()),
      output, {.stall = 60s});
  ASSERT_TRUE(recorder) << recorder.error();
  // Frames are being written once the file grows past its header.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::file_size(output) > 0; }, {}, 60s));
  const auto problem = (*recorder)->stop();
  EXPECT_FALSE((*recorder)->failed()) << problem.value_or("");

  const auto probe = nlohmann::json::parse(command_output(
      "ffprobe -v error -show_streams -show_format -of json '" + output.string() + "'"));
  ASSERT_EQ(probe["streams"].size(), 1u);
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(probe["streams"][0]["pix_fmt"], "yuv420p");
  EXPECT_EQ(probe["streams"][0]["width"], 160);
  EXPECT_EQ(probe["streams"][0]["height"], 120);
  EXPECT_GT(std::stod(probe["format"]["duration"].get<std::string>()), 0.0);
}

// The sound keeps its place against the pictures: a microphone that starts well after the first
// pictures is heard that late in the joined file, not from its start (as it would be if each
// part's stamps began at 0).
TEST(FfmpegRun, TheSoundKeepsItsPlaceAgainstThePictures) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  WithMicrophone setup;
  ASSERT_NO_FATAL_FAILURE(setup.start(kSources, kSteady));
  const auto& output = setup.output;
  const auto started = std::chrono::system_clock::now();
  auto parts = setup.parts(started);
  const auto picture_file = parts.picture_file;
  // The microphone's ffmpeg starts 1.5 s after the picture file got its first fragment (a
  // fifth of a second of pictures), whatever the load.
  platform::ChildCommand late;
  late.program = "/bin/sh";
  late.args = {"-c",
               "while [ ! -s \"$0\" ]; do sleep 0.05; done; sleep 1.5; exec /usr/bin/ffmpeg \"$@\"",
               parts.picture_file.string()};
  late.args.insert(late.args.end(), parts.sound->args.begin(), parts.sound->args.end());
  parts.sound = late;
  const auto sound_file = parts.sound_file;
  auto recorder = record::run_ffmpeg_recorder(std::move(parts), output, {.stall = 60s});
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code error;
        return std::filesystem::file_size(sound_file, error) > 0 && !error;
      },
      {}, 60s))
      << "the microphone's file never got its first fragment";
  const auto picture_start = first_stamp(picture_file, "v");
  ASSERT_TRUE(picture_start);
  auto parts_clock = [&] {
    return std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
  };
  const double stop_asked = parts_clock();
  const auto problem = (*recorder)->stop();
  const double stopped = parts_clock();
  EXPECT_FALSE((*recorder)->failed()) << problem.value_or("");
  const auto video = first_stamp(output, "v");
  const auto audio = first_stamp(output, "a");
  ASSERT_TRUE(video && audio) << problem.value_or("");
  EXPECT_GE(*audio - *video, 1.5) << "video " << *video << ", audio " << *audio;
  // Its late start is told (the notes of the load hold it), and nothing else.
  EXPECT_EQ(without_load_notes(problem, output, *picture_start, {stop_asked, stopped}),
            std::vector<std::string>{})
      << problem.value_or("nothing");
  const auto content = platform::probe_video(output);
  ASSERT_TRUE(content);
  EXPECT_LT(*audio - *video, content->seconds);
}

// Waits until both parts of a recording hold a complete fragment; false past the limit.
bool both_parts_written(const record::FfmpegParts& parts) {
  platform::FragmentReach picture(parts.picture_file);
  platform::FragmentReach sound(parts.sound_file);
  bool pictures = false;
  bool sounds = false;
  const bool written = wait_until(
      [&] {
        pictures = pictures || picture.update();
        sounds = sounds || sound.update();
        return pictures && sounds;
      },
      {}, 60s);
  if (!written) std::cerr << "pictures written: " << pictures << ", sound: " << sounds << "\n";
  return written;
}

// A save folder on a disk that fills up during a recording with sound: the picture and the sound
// up to the fault are kept, joined when the join fits, else both parts with the recording's mark;
// the words name the disk, never the microphone.
TEST(FfmpegRun, AFullDiskKeepsThePictureAndTheSoundUpToIt) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  WithMicrophone setup;
  ASSERT_NO_FATAL_FAILURE(setup.start(kSources, kSteady));
  const auto disk = setup.dir.path() / "disk";
  std::filesystem::create_directories(disk);
  if (run_command({"mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", disk.string()}) != 0) {
    GTEST_SKIP() << "a small filesystem cannot be mounted here (it needs root)";
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { (void)run_command({"umount", "-l", at.string()}); }
  } unmount{disk};
  const auto output = disk / "out.mp4";
  const auto started = std::chrono::system_clock::now();
  const auto parts = record::ffmpeg_parts("/usr/bin/ffmpeg", {0, 0, 320, 240}, setup.x->display,
                                          setup.mic, output, started);
  auto recorder = record::run_ffmpeg_recorder(parts, output, {.stall = 60s});
  ASSERT_TRUE(recorder) << recorder.error();
  const Told told(**recorder);
  const EndCause ended(**recorder);
  ASSERT_TRUE(both_parts_written(parts));

  // Another program takes what is left of the disk.
  {
    std::ofstream filler(disk / "filler", std::ios::binary);
    const std::string block(64 << 10, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  const double fault_at =
      std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
  const auto cause = ended.wait(60s);
  EXPECT_EQ(cause, "the disk is full");
  const auto problem = (*recorder)->stop();
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->starts_with("the disk is full")) << *problem;
  EXPECT_EQ(problem->find("microphone"), std::string::npos) << *problem;
  for (const auto& notice : told.now()) {
    EXPECT_EQ(notice.find("microphone"), std::string::npos) << notice;
  }
  EXPECT_TRUE((*recorder)->failed());
  for (const auto& id : (*recorder)->processes()) EXPECT_FALSE(platform::process_runs(id));

  // What was recorded until the fault, less what was being written then.
  auto reaches_fault = [&](const std::filesystem::path& file, const char* stream) {
    const auto found = stamps(file, stream);
    EXPECT_TRUE(found) << file << " holds no " << stream;
    if (found) {
      EXPECT_GT(found->end, fault_at - 1.0)
          << file << " ends at " << found->end << " s, the disk was full at " << fault_at << " s";
    }
  };
  const auto joined = platform::probe_video(output);
  if (joined && joined->frames > 0) {
    EXPECT_TRUE(joined->audio) << *problem;
    EXPECT_FALSE((*recorder)->parts_left());
  } else {
    EXPECT_TRUE((*recorder)->parts_left()) << *problem;
    reaches_fault(parts.picture_file, "v");
    reaches_fault(parts.sound_file, "a");
  }
}

// A recording thrown away is ended at once and nothing of it joined: no file is made, no part is
// left, nothing stays marked.
TEST(FfmpegRun, ACancelledRecordingIsEndedWithoutAJoinAndLeavesNothing) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  WithMicrophone setup;
  ASSERT_NO_FATAL_FAILURE(setup.start(kSources, kBursty));
  std::filesystem::remove(setup.output);
  const auto parts = setup.parts(std::chrono::system_clock::now());
  auto recorder = record::run_ffmpeg_recorder(parts, setup.output, {.stall = 60s});
  ASSERT_TRUE(recorder) << recorder.error();
  ASSERT_TRUE(both_parts_written(parts));
  const auto processes = (*recorder)->processes();
  (*recorder)->discard();
  EXPECT_FALSE((*recorder)->parts_left());
  for (const auto& id : processes) EXPECT_FALSE(platform::process_runs(id));
  for (const auto& file : {setup.output, parts.picture_file, parts.sound_file}) {
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
}

// Each part's faults cost at most what that part records: the pictures go on through anything
// the microphone does, a stopped picture part is told while the recording runs, and a killed
// one ends the recording with what it wrote up to a fragment (a fifth of a second) before the
// fault. What the user hears stands on what the program sees itself: a microphone whose ffmpeg has
// its standard error closed is heard all the same, and sound that a source hands over after the
// stop is kept and never called silence. Every file plays; no part or process is left.
enum class Fault {
  kNone,
  kSuspendedSource,
  kClosedStderr,
  kMicStopped,
  kMicKilled,
  kPictureStopped,
  kPictureKilled,
  kPictureRemoved,  // the picture part's file is removed while it records
};

struct FaultCase {
  const char* name;
  Fault fault;
  const char* notice;  // told while it runs; empty: nothing told at all
  // What the stop says besides the load's notes: exactly this (kSilentAfterFault: the
  // microphone's silence from its file's last sound to the pictures' end), or, with `prefix`,
  // words that start with it.
  const char* problem;
  bool sound;  // the file has a sound track
  bool failed = false;
  bool bursty = false;  // the source hands over its sound in bursts
  // How long a part stands still before the user hears of it: longer than the sine source's
  // bursts (2 s), and than its gaps on a loaded machine where none is wanted.
  std::chrono::milliseconds stall = 3s;
  bool kept = true;  // a recording is kept
  bool prefix = false;
  // How long the pictures go on past the fault: longer than a block of the sine source, and the
  // stop tells a source that keeps up with the clock from one that sends in blocks.
  double after = 2;
};

constexpr const char* kSilentAfterFault = "silent after the fault";

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FfmpegFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FfmpegFaults, ThePictureKeepsWhatItsOwnPartRecorded) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/ffmpeg")) << "scripts/setup installs ffmpeg";
  const FaultCase& c = GetParam();
  WithMicrophone setup;
  ASSERT_NO_FATAL_FAILURE(setup.start(kSources, c.bursty ? kBursty : kSteady));
  if (c.fault == Fault::kSuspendedSource) {
    ASSERT_EQ(run_command({"pactl", "suspend-source", setup.mic.device->id, "1"}), 0);
  }
  const auto& output = setup.output;
  const auto started = std::chrono::system_clock::now();
  // Seconds on the parts' clock, which their stamps count on.
  auto parts_clock = [&] {
    return std::chrono::duration<double>(std::chrono::system_clock::now() - started).count();
  };
  auto parts = setup.parts(started);
  if (c.fault == Fault::kClosedStderr) {
    // A wrapper that closes ffmpeg's standard error, as some packagings do.
    platform::ChildCommand wrapped;
    wrapped.program = "/bin/sh";
    wrapped.args = {"-c", "exec 2>&-; exec \"$0\" \"$@\"", parts.sound->program.string()};
    wrapped.args.insert(wrapped.args.end(), parts.sound->args.begin(), parts.sound->args.end());
    parts.sound = wrapped;
  }
  const auto picture_file = parts.picture_file;
  const auto sound_file = parts.sound_file;
  auto recorder = record::run_ffmpeg_recorder(std::move(parts), output, {.stall = c.stall});
  ASSERT_TRUE(recorder) << recorder.error();
  const Told told(**recorder);
  const EndCause ended(**recorder);
  const auto processes = (*recorder)->processes();
  ASSERT_EQ(processes.size(), 2u);
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code error;
        return std::filesystem::file_size(picture_file, error) > 0 && !error;
      },
      {}, 60s))
      << "no picture fragment";
  // Where the picture part's stamps start: the joined file starts there.
  const auto picture_start = first_stamp(picture_file, "v");
  ASSERT_TRUE(picture_start);
  if (c.fault != Fault::kSuspendedSource) {
    // Some sound first, for a fault to cut.
    ASSERT_TRUE(wait_until(
        [&] {
          std::error_code error;
          return std::filesystem::file_size(sound_file, error) > 0 && !error;
        },
        {}, 60s))
        << "no sound fragment";
  }
  const pid_t picture = processes[0].pid;
  const pid_t sound = processes[1].pid;
  // How far the pictures on the disk reach just before the fault: all of it is kept.
  const std::optional<double> written = platform::FragmentReach(picture_file).update();
  const double fault_at = parts_clock();
  switch (c.fault) {
    case Fault::kNone:
    case Fault::kSuspendedSource:
    case Fault::kClosedStderr: break;
    case Fault::kMicStopped: ::kill(sound, SIGSTOP); break;
    case Fault::kMicKilled: ::kill(sound, SIGKILL); break;
    case Fault::kPictureStopped: ::kill(picture, SIGSTOP); break;
    case Fault::kPictureKilled: ::kill(picture, SIGKILL); break;
    case Fault::kPictureRemoved: std::filesystem::remove(picture_file); break;
  }
  if (*c.notice) {
    EXPECT_TRUE(told.wait(c.notice, 60s)) << ::testing::PrintToString(told.now());
  }
  if (c.fault == Fault::kPictureKilled || c.fault == Fault::kPictureRemoved) {
    EXPECT_TRUE(ended.wait(60s));
  }
  // A stopped microphone stays stopped: the stop ends it, and what a sound server kept for it
  // meanwhile does not decide the words.
  const bool picture_fault = c.fault == Fault::kPictureStopped ||
                             c.fault == Fault::kPictureKilled || c.fault == Fault::kPictureRemoved;
  if (!picture_fault) {
    // The pictures go on after the microphone's fault, for longer than a gap the finish reports:
    // the picture part's own stamps reach 2 s past it.
    platform::FragmentReach reach(picture_file);
    std::optional<double> reached;
    EXPECT_TRUE(
        wait_until([&] { return (reached = reach.update()) && *reached >= fault_at + c.after; },
                   {}, 60s))
        << "no pictures after the fault at " << fault_at << " s; they reach "
        << reached.value_or(-1) << " s";
  }
  const double stop_asked = parts_clock();
  const auto problem = (*recorder)->stop();
  const double stopped = parts_clock();
  std::printf("[%s] the stop says: %s\n", c.name, problem.value_or("nothing").c_str());
  const auto notices = told.now();
  if (!*c.notice) {
    EXPECT_EQ(notices, std::vector<std::string>{});
  }
  if (!c.kept) {
    EXPECT_EQ(problem.value_or(""), fmt::format(fmt::runtime(c.problem), output.string()));
  } else {
    std::string said;
    for (const auto& note :
         without_load_notes(problem, output, *picture_start, {stop_asked, stopped})) {
      said += (said.empty() ? "" : "; ") + note;
    }
    std::string expected = c.problem;
    if (expected == kSilentAfterFault) {
      const auto video = stamps(output, "v");
      const auto audio = stamps(output, "a");
      ASSERT_TRUE(video && audio);
      expected = fmt::format("the microphone was silent from {} to {}",
                             record::moment(audio->end - video->first),
                             record::moment(video->end - video->first));
    }
    if (c.prefix) {
      EXPECT_TRUE(said.starts_with(expected)) << said;
    } else {
      EXPECT_EQ(said, expected);
    }
  }
  if (problem) {
    EXPECT_EQ(problem->find("ffmpeg"), std::string::npos) << *problem;
  }
  EXPECT_EQ((*recorder)->failed(), c.failed) << problem.value_or("");
  EXPECT_FALSE((*recorder)->parts_left()) << problem.value_or("");
  for (const auto& id : processes) EXPECT_FALSE(platform::process_runs(id));
  EXPECT_FALSE(std::filesystem::exists(picture_file));
  EXPECT_FALSE(std::filesystem::exists(sound_file));
  if (!c.kept) {
    // Nothing is said to be kept where nothing is, and the sound goes with the picture. (The
    // empty file the start made is the finish's to remove.)
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(output, error), 0u);
    if (problem) {
      EXPECT_EQ(problem->find("kept"), std::string::npos) << *problem;
    }
    return;
  }
  const auto content = platform::probe_video(output);
  ASSERT_TRUE(content) << content.error();
  EXPECT_GT(content->frames, 0u);
  EXPECT_EQ(content->audio, c.sound);
  const auto video = stamps(output, "v");
  ASSERT_TRUE(video);
  if (c.fault == Fault::kPictureStopped || c.fault == Fault::kPictureKilled) {
    // The last picture kept, on the parts' clock, against what was on the disk at the fault: up
    // to a fragment (a fifth of a second) of it may be cut off.
    ASSERT_TRUE(written);
    const double kept = *picture_start + video->end - video->first;
    EXPECT_GE(kept, *written - 0.2)
        << "the pictures kept reach " << kept << " s; before the fault at " << fault_at
        << " s the file reached " << *written << " s";
  }
  if (c.sound && *c.problem == '\0') {
    // The sound reaches the stop, its late part included: short of it by less than a silence
    // the words would name (how much less is the source's and the load's).
    const auto audio = stamps(output, "a");
    ASSERT_TRUE(audio);
    const double stop = stop_asked - *picture_start + video->first;
    std::printf("[%s] the sound ends %+.3f s after the stop\n", c.name, audio->end - stop);
    EXPECT_GT(audio->end, stop - record::kSoundGap)
        << "the sound ends at " << audio->end << " s, the stop was at " << stop << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parts, FfmpegFaults,
    ::testing::Values(
        FaultCase{"steady", Fault::kNone, "", "", true},
        FaultCase{"steady_long", Fault::kNone, "", "", true, false, false, 3s, true, false, 4.5},
        // Its last block comes after the stop: it is waited for, kept, and no silence is named.
        FaultCase{"bursty", Fault::kNone, "", "", true, false, true, 6s},
        FaultCase{"bursty_long", Fault::kNone, "", "", true, false, true, 6s, true, false, 4.5},
        FaultCase{"suspended_source", Fault::kSuspendedSource,
                  "The microphone has sent no sound for 3 s", "no sound: the microphone sent none",
                  false, false, true},
        FaultCase{"closed_stderr", Fault::kClosedStderr, "", "", true},
        FaultCase{"mic_stopped", Fault::kMicStopped, "The microphone has sent no sound for 3 s",
                  kSilentAfterFault, true},
        FaultCase{"mic_killed", Fault::kMicKilled, "The microphone stopped at ", kSilentAfterFault,
                  true},
        // Where the stand-still starts and ends is the watcher's to see, a look at a time.
        FaultCase{"picture_stopped", Fault::kPictureStopped,
                  "The screen recording has stood still for 3 s",
                  "the screen recording stood still from ", true, false, false, 3s, true, true},
        FaultCase{"picture_killed", Fault::kPictureKilled, "",
                  "the screen recording stopped unexpectedly", true, true},
        FaultCase{"picture_removed", Fault::kPictureRemoved, "",
                  "the file {} was removed while recording", false, true, false, 3s, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlow::test
