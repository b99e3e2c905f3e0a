// The join of a recording's picture and sound parts, with parts made by the system's ffmpeg as
// the recorder makes them: failures by kind that leave the output and the parts as they were
// (a full disk on a small file system among them), memory that stays bounded when the sound
// ends long before the pictures, silence written into a gap of the sound, the sound joined later
// to pictures joined alone, joins of one output at once, and what cut-short joins leave.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "platform/files/durable_file.hpp"
#include "platform/mp4/durable.hpp"
#include "platform/mp4/join.hpp"
#include "platform/mp4/probe.hpp"
#include "support/test_servers.hpp"

namespace brimlow::platform {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kPartFlags{"-movflags",
                                          "frag_keyframe+delay_moov+default_base_moof"};

// Runs ffmpeg quietly with `args` and `file` as its output, flags of a recorder's part first.
void ffmpeg(std::vector<std::string> args, const fs::path& file, const char* fragment = "1000000") {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), kPartFlags.begin(), kPartFlags.end());
  argv.insert(argv.end(), {"-frag_duration", fragment, file.string()});
  ASSERT_EQ(test::run_command(argv), 0) << test::running(argv);
}

// Pictures whose first is stamped `start` seconds on the parts' clock.
void picture_part(const fs::path& file, double seconds, double start = 0) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", std::to_string(seconds),
          "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
          "-output_ts_offset", std::to_string(start)},
         file);
}

// What happens to the tone from `from` to `to` seconds, when they differ.
enum class Gap : std::uint8_t {
  kLeftOut,  // the file's stamps jump over it, as a microphone's do when it sent nothing
  kSilent,   // the stamps go on, the sound is silence
};

// A 440 Hz tone of `seconds`, stamped from 0, with a gap from `from` to `to`.
void sound_part(const fs::path& file, double seconds, double from = 0, double to = 0,
                Gap gap = Gap::kLeftOut) {
  std::vector<std::string> args{
      "-f", "lavfi", "-i",
      "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds)};
  const std::string between = "between(t," + std::to_string(from) + "," + std::to_string(to) + ")";
  if (to > from && gap == Gap::kLeftOut) {
    args.insert(args.end(), {"-af", "aselect='not(" + between + ")'"});
  } else if (to > from) {
    args.insert(args.end(), {"-af", "volume=volume=0:enable='" + between + "'"});
  }
  args.insert(args.end(), {"-ac", "2", "-c:a", "aac", "-b:a", "128k"});
  ffmpeg(args, file, "250000");
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(Join, FailuresTellTheirKindAndLeaveTheOutputAlone) {
  test::TempDir dir;
  const fs::path picture = dir.path() / "picture.mp4";
  const fs::path sound = dir.path() / "sound.mp4";
  ASSERT_NO_FATAL_FAILURE(picture_part(picture, 1));
  ASSERT_NO_FATAL_FAILURE(sound_part(sound, 1));
  const fs::path empty = dir.path() / "empty.mp4";
  std::ofstream{empty};
  const fs::path folder = dir.path() / "folder.mp4";
  fs::create_directory(folder);
  struct Case {
    const char* what;
    fs::path picture;
    std::optional<fs::path> sound;
    fs::path output;
    JoinFailure kind;
  };
  const fs::path output = dir.path() / "out" / "recording.mp4";
  const Case cases[] = {
      {"no picture file", dir.path() / "missing.mp4", sound, output, JoinFailure::kNoPicture},
      {"an empty picture file", empty, sound, output, JoinFailure::kNoPicture},
      {"a picture file of sound alone", sound, std::nullopt, output, JoinFailure::kNoPicture},
      {"a picture that cannot be read", folder, sound, output, JoinFailure::kUnreadable},
      {"a sound that cannot be read", picture, folder, output, JoinFailure::kUnreadable},
      {"an output folder that is not there", picture, sound, dir.path() / "none" / "x.mp4",
       JoinFailure::kOther},
  };
  fs::create_directory(output.parent_path());
  for (const auto& c : cases) {
    std::ofstream(output) << "an earlier recording";
    auto joined = join_recording(c.picture, c.sound, c.output);
    ASSERT_FALSE(joined) << c.what;
    EXPECT_EQ(joined.error().kind, c.kind) << c.what << ": " << joined.error().text;
    EXPECT_EQ(read_all(output), "an earlier recording") << c.what;
    EXPECT_EQ(names_in(output.parent_path()), std::set<std::string>{"recording.mp4"}) << c.what;
  }
  // What does not stop a join: a sound file that holds nothing is left out.
  for (const fs::path& nothing : {dir.path() / "missing.mp4", empty}) {
    auto joined = join_recording(picture, nothing, output);
    ASSERT_TRUE(joined) << nothing << ": " << joined.error().text;
    EXPECT_FALSE(joined->sound);
    EXPECT_TRUE(joined->sound_problem) << nothing;
  }
}

// A tmpfs of its own at `folder`, unmounted at the end; not there where mounting is not allowed.
class SmallDisk {
 public:
  SmallDisk(const fs::path& folder, std::uint64_t bytes) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::uint64_t free_bytes() const {
    struct statvfs info {};
    ::statvfs(folder_.c_str(), &info);
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

TEST(Join, AFullDiskFailsAsSuchAndLeavesOutputAndPartsAsTheyWere) {
  test::TempDir dir;
  const fs::path picture = dir.path() / ".rec.mp4.picture.mp4";
  const fs::path sound = dir.path() / ".rec.mp4.sound.mp4";
  ASSERT_NO_FATAL_FAILURE(picture_part(picture, 8));
  ASSERT_NO_FATAL_FAILURE(sound_part(sound, 8));
  // The joined file's size where there is room.
  auto reference = join_recording(picture, sound, dir.path() / "reference.mp4");
  ASSERT_TRUE(reference) << reference.error().text;
  const std::uint64_t joined_size = fs::file_size(dir.path() / "reference.mp4");
  const std::string picture_bytes = read_all(picture);
  const std::string sound_bytes = read_all(sound);

  constexpr std::uint64_t kPage = 4'096;
  struct Case {
    const char* what;
    std::uint64_t room;  // bytes left free for the join
  };
  const Case cases[] = {
      {"no room", 0},
      {"room for half of it", joined_size / 2},
      {"room for all but its end (the index)", joined_size - 2 * kPage},
  };
  for (const auto& c : cases) {
    const fs::path disk_folder = dir.path() / "disk";
    SmallDisk disk(disk_folder,
                   picture_bytes.size() + sound_bytes.size() + joined_size + 64 * kPage);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    const fs::path output = disk_folder / "rec.mp4";
    const fs::path picture_here = disk_folder / picture.filename();
    const fs::path sound_here = disk_folder / sound.filename();
    fs::copy_file(picture, picture_here);
    fs::copy_file(sound, sound_here);
    std::ofstream(output) << "an earlier recording";
    // A file that takes all but the room wanted.
    const std::uint64_t filler = disk.free_bytes() - (c.room + kPage - 1) / kPage * kPage;
    {
      const int fd = ::open((disk_folder / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(filler)), 0) << c.what;
      ::close(fd);
    }

    auto joined = join_recording(picture_here, sound_here, output);
    ASSERT_FALSE(joined) << c.what << ": joined with " << disk.free_bytes() << " bytes free";
    EXPECT_EQ(joined.error().kind, JoinFailure::kNoSpace) << c.what << ": " << joined.error().text;
    EXPECT_EQ(read_all(output), "an earlier recording") << c.what;
    EXPECT_TRUE(read_all(picture_here) == picture_bytes) << c.what;
    EXPECT_TRUE(read_all(sound_here) == sound_bytes) << c.what;
    EXPECT_EQ(names_in(disk_folder),
              (std::set<std::string>{"filler", "rec.mp4", picture.filename(), sound.filename()}))
        << c.what;
  }
}

// Megabytes (of `/proc/self/status`'s `field`) this process holds.
long status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1)) / 1024;
  }
  return -1;
}

// Runs `run` in a child process and answers the most memory it added to what the child held at
// its start (megabytes), or -1 when it failed: what ran before in this process does not count.
long peak_growth_mb(const std::function<bool()>& run) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const long held = status_mb("VmRSS");
    const bool done = run();
    const long grown = done ? status_mb("VmHWM") - held : -1;
    (void)!::write(pipe_fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long grown = -1;
  if (child < 0 || ::read(pipe_fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  ::close(pipe_fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return grown;
}

TEST(Join, PicturesAfterTheSoundsEndAreNotHeldInMemory) {
  // About 130 MB of pictures (lossless noise), the sound ending after the first second: a join
  // that waits for sound before writing the pictures out held about 110 MB of them.
  test::TempDir dir;
  const fs::path clip = dir.path() / "clip.mp4";
  const fs::path picture = dir.path() / "picture.mp4";
  const fs::path sound = dir.path() / "sound.mp4";
  ASSERT_NO_FATAL_FAILURE(
      ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=5,noise=alls=100:allf=t", "-t",
              "2", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p"},
             clip));
  ASSERT_NO_FATAL_FAILURE(
      ffmpeg({"-stream_loop", "2", "-i", clip.string(), "-c", "copy"}, picture));
  ASSERT_NO_FATAL_FAILURE(sound_part(sound, 1));
  ASSERT_GT(fs::file_size(picture), 100'000'000u);

  const long grown_mb = peak_growth_mb([&] {
    auto joined = join_recording(picture, sound, dir.path() / "joined.mp4");
    return joined && joined->sound && joined->frames == 30u;
  });
  ASSERT_GE(grown_mb, 0) << "the join failed";
  EXPECT_LT(grown_mb, 64) << "the join's peak memory grew by " << grown_mb << " MB";
}

// Standard error while `run` runs, from the file descriptor on (libav writes there directly).
std::string standard_error_of(const std::function<void()>& run, const fs::path& scratch) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 2);
  ::close(file);
  run();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return read_all(scratch);
}

// Mean square of 16-bit mono samples from `from` to `to` seconds at 48 kHz.
double loudness(const std::string& samples, double from, double to) {
  const auto* s = reinterpret_cast<const std::int16_t*>(samples.data());
  const std::size_t count = samples.size() / 2;
  const auto first = std::min(count, static_cast<std::size_t>(from * 48'000));
  const auto last = std::min(count, static_cast<std::size_t>(to * 48'000));
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) sum += static_cast<double>(s[i]) * s[i];
  return last > first ? std::sqrt(sum / static_cast<double>(last - first)) : -1;
}

// The packets' stamps of a file's sound, in its time base.
std::vector<long> sound_stamps(const fs::path& file) {
  const auto text =
      test::program_output({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                            "packet=pts", "-of", "csv=p=0", file.string()});
  std::vector<long> stamps;
  std::istringstream lines(text.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) stamps.push_back(std::stol(line));
  }
  return stamps;
}

TEST(Join, SilenceFillsAGapInTheSoundAndWhatFollowsKeepsItsPlace) {
  test::TempDir dir;
  const fs::path picture = dir.path() / "picture.mp4";
  const fs::path sound = dir.path() / "sound.mp4";
  const fs::path output = dir.path() / "joined.mp4";
  ASSERT_NO_FATAL_FAILURE(picture_part(picture, 4));
  // A gap well longer than the sound before it: no source hands over a block that late.
  ASSERT_NO_FATAL_FAILURE(sound_part(sound, 4, 0.5, 2.0));
  // Cut within its last picture, as a kill leaves it: the libraries warn about it.
  fs::resize_file(picture, fs::file_size(picture) - 2'000);
  // The sound's first packet after the gap, by the sound file's own stamps.
  const auto stamps = sound_stamps(sound);
  const auto resumed =
      std::find_if(stamps.begin(), stamps.end(), [](long s) { return s > 24'000; });
  ASSERT_NE(resumed, stamps.end());
  ASSERT_GE(*resumed, 2 * 48'000 - 1'024) << "the fixture's sound has no gap";

  // The libraries' lines go to the debug log, as the program's own; none on standard error else.
  ::setenv("BRIMLOW_DEBUG", "1", 1);
  std::expected<JoinedRecording, JoinError> joined;
  const std::string errors = standard_error_of(
      [&] { joined = join_recording(picture, sound, output); }, dir.path() / "stderr");
  ::unsetenv("BRIMLOW_DEBUG");
  ASSERT_TRUE(joined) << joined.error().text;
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("[brimlow] ")) << line;
  }
  EXPECT_EQ(errors.find("frame size"), std::string::npos) << errors;

  // The gap holds packets of silence, and the sound after it is where the sound file put it.
  const auto joined_stamps = sound_stamps(output);
  ASSERT_GT(joined_stamps.size(), stamps.size());
  EXPECT_NE(std::find(joined_stamps.begin(), joined_stamps.end(), *resumed), joined_stamps.end())
      << "the sound after the gap moved from " << *resumed;
  for (std::size_t i = 1; i < joined_stamps.size(); ++i) {
    ASSERT_EQ(joined_stamps[i] - joined_stamps[i - 1], 1'024) << "at packet " << i;
  }
  // Decoded without a complaint: silence over the gap (one packet at each edge is where the
  // tone fades), the tone on both sides.
  const auto decoded =
      test::run_for_output({"ffmpeg", "-v", "error", "-xerror", "-i", output.string(), "-map",
                            "0:a", "-ac", "1", "-f", "s16le", "-"});
  ASSERT_EQ(decoded.status, 0);
  EXPECT_GT(loudness(decoded.out, 0.1, 0.45), 1'000);
  EXPECT_LT(loudness(decoded.out, 0.54, 1.97), 1);
  EXPECT_GT(loudness(decoded.out, 2.05, 3.9), 1'000);
}

// Decodes the file's sound to 16-bit mono samples at 48 kHz.
std::string decoded_sound(const fs::path& file) {
  const auto decoded =
      test::run_for_output({"ffmpeg", "-v", "error", "-xerror", "-i", file.string(), "-map", "0:a",
                            "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
  EXPECT_EQ(decoded.status, 0) << file;
  return decoded.out;
}

TEST(Join, SoundJoinedLaterToPicturesJoinedAloneLandsAtItsOwnTime) {
  // On the parts' clock: pictures from 2 s to 6 s, the tone from 0 s to 8 s with silence from
  // 3.0 s to 3.5 s, the stop at 5 s. The joined file starts at the first picture: the silence
  // belongs at 1.0 s to 1.5 s, and the sound ends at 3 s.
  test::TempDir dir;
  const fs::path picture = dir.path() / "picture.mp4";
  const fs::path sound = dir.path() / "sound.mp4";
  const fs::path output = dir.path() / "rec.mp4";
  ASSERT_NO_FATAL_FAILURE(picture_part(picture, 4, 2.0));
  ASSERT_NO_FATAL_FAILURE(sound_part(sound, 8, 3.0, 3.5, Gap::kSilent));

  // The stop joins the pictures alone (the sound part was not readable yet)...
  auto alone = join_recording(picture, std::nullopt, output, 5.0);
  ASSERT_TRUE(alone) << alone.error().text;
  EXPECT_NEAR(alone->picture_start, 2.0, 0.01);
  EXPECT_FALSE(alone->sound);
  // ...and a later join adds the sound to that file, as the recovery does.
  auto later = join_recording(output, sound, output);
  ASSERT_TRUE(later) << later.error().text;
  ASSERT_TRUE(later->sound) << later->sound_problem.value_or("");
  EXPECT_NEAR(later->picture_start, 2.0, 0.01);
  EXPECT_NEAR(later->sound_from, 0.0, 0.03) << "sound from before the first picture";
  EXPECT_NEAR(later->sound_to, 3.0, 0.1) << "sound up to the stop";
  EXPECT_EQ(later->frames, alone->frames);

  const std::string samples = decoded_sound(output);
  EXPECT_NEAR(static_cast<double>(samples.size()) / 2 / 48'000, 3.0, 0.1);
  EXPECT_GT(loudness(samples, 0.05, 0.92), 1'000);
  EXPECT_LT(loudness(samples, 1.08, 1.42), 30) << "the silence is not at 1.0 s to 1.5 s";
  EXPECT_GT(loudness(samples, 1.58, 2.9), 1'000);
  // A file joined from that one says where its pictures are as well: the sound lands the same.
  auto again = join_recording(output, sound, dir.path() / "again.mp4");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_NEAR(again->sound_to, 3.0, 0.1);
  EXPECT_NEAR(again->picture_start, 2.0, 0.01);
}

TEST(Join, JoinsOfOneOutputAtOnceEachWriteAFileOfTheirOwn) {
  test::TempDir dir;
  const fs::path picture = dir.path() / "picture.mp4";
  const fs::path sound = dir.path() / "sound.mp4";
  const fs::path output = dir.path() / "out" / "rec.mp4";
  ASSERT_NO_FATAL_FAILURE(picture_part(picture, 6));
  ASSERT_NO_FATAL_FAILURE(sound_part(sound, 6));
  fs::create_directory(output.parent_path());
  // Two joins that overlap: one that took the other's file would rename it away from under it
  // (a partial file in place, the other join failing).
  std::expected<JoinedRecording, JoinError> results[2];
  {
    std::jthread first([&] { results[0] = join_recording(picture, sound, output); });
    std::jthread second([&] { results[1] = join_recording(picture, sound, output); });
  }
  for (const auto& joined : results) {
    ASSERT_TRUE(joined) << joined.error().text;
    EXPECT_TRUE(joined->sound);
  }
  const auto content = probe_video(output);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(content->frames, results[0]->frames);
  EXPECT_EQ(names_in(output.parent_path()), std::set<std::string>{"rec.mp4"});
}

TEST(Join, TheRecoveryRemovesWhatCutShortJoinsLeftAndNothingElse) {
  test::TempDir dir;
  const std::set<std::string> left{".rec.mp4.k3Xq9Z.joining", ".rec.mp4.joining"};
  const std::set<std::string> others{"rec.mp4",
                                     ".rec.mp4.picture.mp4",
                                     ".rec.mp4.sound.mp4",
                                     ".other.mp4.k3Xq9Z.joining",
                                     ".rec.mp4.k3Xq9.joining",
                                     ".rec.mp4.k3X-9Z.joining",
                                     "rec.mp4.k3Xq9Z.joining"};
  for (const auto& names : {left, others}) {
    for (const auto& name : names) std::ofstream(dir.path() / name) << name;
  }
  remove_join_leftovers(dir.path() / "rec.mp4");
  EXPECT_EQ(names_in(dir.path()), others);
}

TEST(Join, MakeDurableTellsAMissingFileAsTheFilesFailure) {
  test::TempDir dir;
  const fs::path file = dir.path() / "rec.mp4";
  std::ofstream(file) << "a recording";
  EXPECT_TRUE(make_durable(file));
  auto missing = make_durable(dir.path() / "missing.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DurableFailure::kFile);
  EXPECT_NE(missing.error().text.find("missing.mp4"), std::string::npos) << missing.error().text;
}

TEST(Join, AFolderThatCannotBeFlushedAfterTheRenameKeepsTheFileAndSaysSo) {
  test::TempDir dir;
  const fs::path picture = dir.path() / "picture.mp4";
  const fs::path sound = dir.path() / "sound.mp4";
  const fs::path output = dir.path() / "rec.mp4";
  ASSERT_NO_FATAL_FAILURE(picture_part(picture, 1));
  ASSERT_NO_FATAL_FAILURE(sound_part(sound, 1));
  fail_folder_flushes_for_test(EIO);
  auto joined = join_recording(picture, sound, output);
  auto durable = make_durable(output);
  fail_folder_flushes_for_test(0);

  ASSERT_TRUE(joined) << "the file is in place: " << joined.error().text;
  ASSERT_TRUE(joined->not_durable);
  EXPECT_NE(joined->not_durable->find(dir.path().string()), std::string::npos)
      << *joined->not_durable;
  const auto content = probe_video(output);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(content->frames, joined->frames);
  EXPECT_TRUE(fs::exists(picture) && fs::exists(sound));
  ASSERT_FALSE(durable);
  EXPECT_EQ(durable.error().kind, DurableFailure::kFolder);
}

}  // namespace
}  // namespace brimlow::platform
