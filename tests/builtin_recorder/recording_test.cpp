// The built-in recorder against a real X server (Xvfb) and a sound server with a fake microphone
// (a sine source): the MP4 it writes, its pictures, and the microphone list.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>

#include "builtin_recorder/builtin_recorder.hpp"
#include "platform/monitors/monitors.hpp"
#include "support/test_servers.hpp"

namespace brimlow::builtin_recorder {
namespace {

using brimlow::test::ChildProcess;
using brimlow::test::program_output;
using brimlow::test::SoundServer;
using brimlow::test::TempDir;
using brimlow::test::XServer;

// Starts `sound` with one fake microphone and one output (whose monitor source is no microphone)
// and waits until it lists its inputs.
bool start_fake_microphone(SoundServer& sound) {
  return sound.start({"module-null-sink sink_name=fake_sink rate=48000",
                      "module-sine-source source_name=fake_mic rate=48000 frequency=440"}) &&
         brimlow::test::wait_until([] { return !list_audio_inputs().empty(); }, {},
                                   std::chrono::seconds(60));
}

struct Rgb {
  int r, g, b;
};

class BuiltinRecording : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    auto server = XServer::start("640x480x24");
    ASSERT_TRUE(server);
    x_ = std::move(*server);
    auto monitors = platform::make_x11_monitor_source(x_.display, 1.0);
    ASSERT_TRUE(monitors);
    monitors_ = std::move(*monitors);
    auto listed = monitors_->list_monitors();
    ASSERT_TRUE(listed && !listed->empty());
    monitor_ = listed->front();
    c_ = xcb_connect(x_.display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c_));
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
  }
  void TearDown() override {
    if (c_) xcb_disconnect(c_);
  }

  // The top half of the screen in one colour, the bottom half in another; returns once drawn.
  void paint(Rgb top, Rgb bottom) {
    fill(top, 0, 0, 640, 240);
    fill(bottom, 0, 240, 640, 240);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  void fill(Rgb colour, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    const std::uint32_t pixel = (static_cast<std::uint32_t>(colour.r) << 16) |
                                (static_cast<std::uint32_t>(colour.g) << 8) |
                                static_cast<std::uint32_t>(colour.b);
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rect{x, y, w, h};
    xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &rect);
  }

  util::RecordRequest request(double x, double y, double width, double height) const {
    util::RecordRequest r;
    r.monitor.id = monitor_.id;
    r.monitor.scale = 1.0f;
    r.x = x;
    r.y = y;
    r.width = width;
    r.height = height;
    return r;
  }

  Environment environment() { return Environment{monitors_.get(), x_.display}; }

  XServer x_;
  std::unique_ptr<platform::MonitorSource> monitors_;
  platform::ScreenMonitor monitor_;
  xcb_connection_t* c_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
  TempDir dir_;
};

nlohmann::json probe(const std::filesystem::path& file) {
  auto out = program_output({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=codec_type,codec_name,pix_fmt,width,height,r_frame_rate,"
                             "sample_rate,channels,duration,nb_read_frames:format=duration",
                             "-of", "json", file.string()});
  if (!out) return {};
  return nlohmann::json::parse(*out, nullptr, false);
}

// Every picture of the video, once each, as RGB bytes, and what the decoder said on its error
// output (nothing when the stream decodes cleanly).
struct Decoded {
  std::vector<std::string> frames;
  std::string errors;
  int status = -1;
};
// Strict: the first damage ends the decode with an error; otherwise what decodes is kept (a
// file still being written ends in part of a fragment).
Decoded decode_all(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height,
                   const std::filesystem::path& error_file, bool strict = true) {
  const auto run = brimlow::test::run_for_output(
      {"/bin/sh", "-c",
       fmt::format("exec ffmpeg -v error {} -i '{}' -fps_mode passthrough "
                   "-f rawvideo -pix_fmt rgb24 - 2>'{}'",
                   strict ? "-err_detect explode -xerror" : "", file.string(),
                   error_file.string())},
      // Some 500 MB of pictures from a recording of minutes, through a pipe, on a loaded machine.
      std::chrono::seconds(240));
  Decoded decoded;
  decoded.status = run.status;
  decoded.errors = brimlow::test::read_text(error_file);
  const std::size_t size = std::size_t{width} * height * 3;
  for (std::size_t at = 0; at + size <= run.out.size(); at += size) {
    decoded.frames.push_back(run.out.substr(at, size));
  }
  return decoded;
}

Rgb colour_at(const std::string& rgb, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * width + x) * 3;
  return {static_cast<std::uint8_t>(rgb[at]), static_cast<std::uint8_t>(rgb[at + 1]),
          static_cast<std::uint8_t>(rgb[at + 2])};
}

bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 40 && std::abs(a.g - b.g) <= 40 && std::abs(a.b - b.b) <= 40;
}

// The screen shows three phases, each a colour above y = 240 and another below it.
constexpr Rgb kPhases[3][2] = {{{220, 30, 30}, {30, 200, 30}},
                               {{30, 30, 220}, {230, 230, 40}},
                               {{240, 240, 240}, {20, 20, 20}}};

// The phase whose colour a half (0 top, 1 bottom) of a 200 x 300 picture shows, or -1. The
// region spans the colour boundary: 210 rows above it, 90 below.
int phase_of(const std::string& picture, int half) {
  const Rgb got = colour_at(picture, 200, 100, half == 0 ? 20 : 280);
  for (int phase = 0; phase < 3; ++phase) {
    if (near(got, kPhases[phase][half])) return phase;
  }
  return -1;
}

// Pictures showing one phase whole, both halves, by phase.
std::array<int, 3> whole_pictures(const std::vector<std::string>& pictures) {
  std::array<int, 3> whole{};
  for (const std::string& picture : pictures) {
    const int top = phase_of(picture, 0);
    if (top >= 0 && top == phase_of(picture, 1)) ++whole[static_cast<std::size_t>(top)];
  }
  return whole;
}

TEST_F(BuiltinRecording, RegionWithSoundIsAPlayableMp4ThatFollowsTheScreen) {
  SoundServer sound;
  ASSERT_TRUE(start_fake_microphone(sound));
  paint(kPhases[0][0], kPhases[0][1]);

  const auto output = dir_.path() / "recording.mp4";
  std::ofstream(output).close();
  util::MicChoice mic;
  mic.device = util::AudioInput{"fake_mic", "Fake microphone", false};
  // An odd size on purpose: the video takes the even size below it.
  // The recording runs from its first grab, which may come before the start returns on a loaded
  // machine, to the stop: its length is bounded by the time from asking to start until stopped.
  const auto asked = std::chrono::steady_clock::now();
  auto handle = start_builtin_recorder(environment(), request(40, 30, 201, 301), output, mic);
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_TRUE(mic.device && !mic.issue);
  // Each colour stays on screen until the file, written in fragments as it goes, holds five
  // pictures of it, however fast the machine is; only then is the next one painted.
  constexpr int kWholeEach = 5;
  for (int phase = 0; phase < 3; ++phase) {
    if (phase > 0) paint(kPhases[phase][0], kPhases[phase][1]);
    EXPECT_TRUE(brimlow::test::wait_until(
        [&] {
          const auto so_far = decode_all(output, 200, 300, dir_.path() / "partial-errors.txt",
                                         /*strict=*/false);
          return whole_pictures(so_far.frames)[static_cast<std::size_t>(phase)] >= kWholeEach;
        },
        {}, std::chrono::seconds(120)))
        << "pictures of colour " << phase;
  }
  const BuiltinStop stopped = stop_builtin_recorder(*handle);
  const double most_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_FALSE(stopped.problem) << *stopped.problem;
  // At most one picture a tick of the 30 a second since the start was asked for: a loaded
  // machine misses ticks, none makes more.
  EXPECT_LE(stopped.frames, static_cast<std::uint64_t>(most_seconds * 30) + 2) << most_seconds;

  const nlohmann::json info = probe(output);
  ASSERT_TRUE(info.contains("streams")) << info.dump();
  ASSERT_EQ(info["streams"].size(), 2u) << info.dump();
  const auto& video = info["streams"][0];
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  EXPECT_EQ(video["width"], 200);
  EXPECT_EQ(video["height"], 300);
  EXPECT_EQ(video["r_frame_rate"], "30/1");
  EXPECT_EQ(video["nb_read_frames"], std::to_string(stopped.frames));
  const auto& audio = info["streams"][1];
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["sample_rate"], "48000");
  EXPECT_EQ(audio["channels"], 2);
  const double video_seconds = std::stod(video["duration"].get<std::string>());
  // At least the pictures waited for, a tick each.
  EXPECT_GE(video_seconds, 3 * kWholeEach / 30.0) << info.dump();
  EXPECT_LE(video_seconds, most_seconds + 0.1) << info.dump();
  // As long as the picture, although this fake source hands out its sound in bursts of seconds:
  // the sound is placed by the time it was captured.
  EXPECT_NEAR(std::stod(audio["duration"].get<std::string>()), video_seconds, 0.15) << info.dump();

  // Every picture decodes cleanly and shows the screen of one moment: each half holds one of the
  // colours shown, in the order shown. A half may be a phase ahead of the other (grabbed between
  // the two fills). What the file held while it was written is all in the finished file.
  const Decoded decoded = decode_all(output, 200, 300, dir_.path() / "decode-errors.txt");
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.errors, "");
  ASSERT_EQ(decoded.frames.size(), stopped.frames);
  int top_phase = 0, bottom_phase = 0;
  for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "picture " << i);
    const int top = phase_of(decoded.frames[i], 0);
    const int bottom = phase_of(decoded.frames[i], 1);
    EXPECT_NE(top, -1) << "no colour shown above";
    EXPECT_NE(bottom, -1) << "no colour shown below";
    EXPECT_GE(top, top_phase);
    EXPECT_GE(bottom, bottom_phase);
    top_phase = std::max(top_phase, top);
    bottom_phase = std::max(bottom_phase, bottom);
  }
  const std::array<int, 3> whole = whole_pictures(decoded.frames);
  for (int phase = 0; phase < 3; ++phase) {
    EXPECT_GE(whole[static_cast<std::size_t>(phase)], kWholeEach) << "pictures of colour " << phase;
  }
}

TEST_F(BuiltinRecording, MicrophoneListLeavesOutMonitorsOfOutputs) {
  SoundServer sound;
  ASSERT_TRUE(start_fake_microphone(sound));
  const auto inputs = list_audio_inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].id, "fake_mic");
  EXPECT_FALSE(inputs[0].name.empty());
}

TEST_F(BuiltinRecording, WithoutASoundServerRecordsPictureOnly) {
  ::setenv("PULSE_SERVER", ("unix:" + (dir_.path() / "none.sock").string()).c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(list_audio_inputs().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[audio] cannot list audio devices: ", 0),
            0u);

  paint({200, 0, 0}, {0, 0, 200});
  const auto output = dir_.path() / "silent.mp4";
  std::ofstream(output).close();
  util::MicChoice mic;
  mic.device = util::AudioInput{"fake_mic", "Fake microphone", true};
  mic.use_default = true;
  testing::internal::CaptureStderr();
  auto handle = start_builtin_recorder(environment(), request(0, 0, 640, 480), output, mic);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_FALSE(mic.device);
  ASSERT_TRUE(mic.issue);
  EXPECT_EQ(mic.issue->rfind("cannot list audio devices: ", 0), 0u) << *mic.issue;
  EXPECT_EQ(err, "[record] " + *mic.issue + "\n");
  // The file is opened at the first picture.
  EXPECT_TRUE(brimlow::test::wait_until([&] {
    std::error_code ignored;
    return std::filesystem::file_size(output, ignored) > 0;
  }));
  const BuiltinStop stopped = stop_builtin_recorder(*handle);
  ASSERT_FALSE(stopped.problem) << *stopped.problem;
  const nlohmann::json info = probe(output);
  ASSERT_EQ(info["streams"].size(), 1u) << info.dump();
  EXPECT_EQ(info["streams"][0]["codec_type"], "video");
}

TEST_F(BuiltinRecording, FailedStartLeavesTheOutputAlone) {
  const auto output = dir_.path() / "reserved.mp4";
  std::ofstream(output) << "ffmpeg's";
  util::MicChoice mic;
  auto gone = request(0, 0, 100, 100);
  gone.monitor.id = monitor_.id + 1000;
  auto handle = start_builtin_recorder(environment(), gone, output, mic);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), fmt::format("monitor {} disappeared", gone.monitor.id));
  auto off = request(700, 0, 100, 100);
  handle = start_builtin_recorder(environment(), off, output, mic);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().rfind("cannot start screen capture: ", 0), 0u);
  std::ifstream in(output);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "ffmpeg's");
}

}  // namespace
}  // namespace brimlow::builtin_recorder
