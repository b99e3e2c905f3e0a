// The join of a recording's picture and sound parts, with parts made by the system's ffmpeg as
// the recorder makes them: failures by kind that leave the output and the parts as they were
// (a full disk on a small file system among them), memory that stays bounded when the sound
// ends long before the pictures, and silence written into a gap of the sound.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/mp4/join.hpp"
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

void picture_part(const fs::path& file, double seconds) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", std::to_string(seconds),
          "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p"},
         file);
}

// A 440 Hz tone, with the sound of `from` to `to` seconds left out when they differ: the file's
// stamps then jump over the gap, as a microphone's do when it sent nothing.
void sound_part(const fs::path& file, double seconds, double from = 0, double to = 0) {
  std::vector<std::string> args{
      "-f", "lavfi", "-i",
      "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds)};
  if (to > from) {
    args.insert(args.end(), {"-af", "aselect='not(between(t," + std::to_string(from) + "," +
                                        std::to_string(to) + "))'"});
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

  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto joined = join_recording(picture, sound, dir.path() / "joined.mp4");
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(joined) << joined.error().text;
  EXPECT_TRUE(joined->sound);
  EXPECT_EQ(joined->frames, 30u);
  // Kilobytes: the peak the join added to what the test held before.
  const long grown_mb = (after.ru_maxrss - before.ru_maxrss) / 1024;
  EXPECT_LT(grown_mb, 64) << "peak memory " << after.ru_maxrss / 1024 << " MB, "
                          << before.ru_maxrss / 1024 << " MB before the join";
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

}  // namespace
}  // namespace brimlow::platform
