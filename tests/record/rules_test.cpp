// The recording rules that need no display: tray texts, the microphone choice, the bar, the
// ffmpeg geometry and command line, finding ffmpeg, and the status JSON.

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <fstream>
#include <limits>

#include "record/ffmpeg.hpp"
#include "record/recording.hpp"
#include "record/tray_look.hpp"
#include "support/test_servers.hpp"

namespace brimlow::test {
namespace {

using record::AudioInput;
using record::MicChoice;

// The timer drops milliseconds (999 gives 00:00) and shows MM:SS below an hour. From 3,600,000 ms
// it shows H:MM:SS with the hours unpadded, so 43,389,000 ms = 43,389 s = 12 h 3 min 9 s gives
// "12:03:09".
TEST(RecordRules, TimerAndMicrophoneTexts) {
  const std::vector<std::pair<std::uint64_t, std::string>> timers{
      {0, "Recording 00:00"},
      {999, "Recording 00:00"},
      {1000, "Recording 00:01"},
      {307'000, "Recording 05:07"},
      {3'599'999, "Recording 59:59"},
      {3'600'000, "Recording 1:00:00"},
      {43'389'000, "Recording 12:03:09"}};
  for (const auto& [ms, text] : timers) EXPECT_EQ(record::format_recording_timer(ms), text) << ms;
  // The tooltip reuses the timer's format, so 65,000 ms reads 01:05.
  EXPECT_EQ(record::recording_tooltip(65'000), "Brimlow \u2013 recording 01:05");

  EXPECT_EQ(record::microphone_item_text("Built-in Audio", std::nullopt),
            "Microphone: Built-in Audio");
  EXPECT_EQ(record::microphone_item_text(std::nullopt, std::nullopt), "Microphone off");
  // When there is no device but there is an issue, the item shows only the issue's text before the
  // ';'. Surrounding spaces are trimmed, as the next case shows.
  EXPECT_EQ(record::microphone_item_text(std::nullopt,
                                         "No microphone is connected; recording without sound."),
            "No sound: No microphone is connected");
  EXPECT_EQ(record::microphone_item_text(std::nullopt, "  cannot open it  "),
            "No sound: cannot open it");

  // elapsed_since takes (start, now) and gives 0 rather than wrapping when now is earlier.
  EXPECT_EQ(record::elapsed_since(5000, 4000), 0u);  // the clock was set back
  EXPECT_EQ(record::elapsed_since(5000, 6500), 1500u);
}

TEST(RecordRules, RedDotIsAnAntiAliasedDisc) {
  const auto rgba = record::red_dot_rgba();
  // 5184 = 36 × 36 pixels × 4 RGBA bytes.
  ASSERT_EQ(rgba.size(), 5184u);
  // Pixels are row-major, 36 to a row, with alpha as the fourth byte.
  auto alpha = [&](int column, int row) { return rgba[(row * 36 + column) * 4 + 3]; };
  EXPECT_EQ(alpha(18, 18), 255);
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(35, 18), 0);
  // On the rim: partly covered.
  EXPECT_GT(alpha(26, 14), 0);
  EXPECT_LT(alpha(26, 14), 255);
  // The colour bytes are the same in every pixel, so only alpha shapes the disc.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    ASSERT_EQ(rgba[i], 0xFF);
    ASSERT_EQ(rgba[i + 1], 0x3B);
    ASSERT_EQ(rgba[i + 2], 0x30);
  }
}

TEST(RecordRules, MicrophoneChoice) {
  const AudioInput usb{"alsa_input.usb", "USB Mic", false};
  const AudioInput builtin{"alsa_input.pci", "Built-in", true};
  const std::vector<AudioInput> both{usb, builtin};
  // One row per rule: the settings (mic on, saved device id and name), the inputs present, and the
  // expected device, default flag and issue text.
  struct Case {
    const char* what;
    bool mic;
    std::string device, device_name;
    std::vector<AudioInput> inputs;
    std::optional<AudioInput> chosen;
    bool use_default;
    std::optional<std::string> issue;
  };
  // An empty saved device picks the input flagged as default and sets use_default. A saved device
  // that is gone falls back to that same default and names the lost device when its name is known.
  // With no flagged input, the first one is taken.
  const std::vector<Case> cases{
      {"mic off", false, "", "", both, std::nullopt, false, std::nullopt},
      {"none connected",
       true,
       "",
       "",
       {},
       std::nullopt,
       false,
       "No microphone is connected; recording without sound."},
      {"system default", true, "", "", both, builtin, true, std::nullopt},
      {"chosen and present", true, "alsa_input.usb", "USB Mic", both, usb, false, std::nullopt},
      {"chosen and gone, name known", true, "gone", "Headset", both, builtin, true,
       "Headset is not connected; recording with Built-in."},
      {"chosen and gone, name unknown", true, "gone", "", both, builtin, true,
       "The chosen microphone is not connected; recording with Built-in."},
      {"no default flag: the first", true, "", "", {usb}, usb, true, std::nullopt},
  };
  for (const Case& c : cases) {
    const MicChoice choice = record::choose_microphone(c.mic, c.device, c.device_name, c.inputs);
    EXPECT_EQ(choice.device, c.chosen) << c.what;
    EXPECT_EQ(choice.use_default, c.use_default) << c.what;
    EXPECT_EQ(choice.issue, c.issue) << c.what;
  }
}

TEST(RecordRules, BarIsUsableAndOverlapsStrictly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A bar is usable only with finite values within bounds. A negative x like -99,999.5 is allowed,
  // but a width of 100,000 or a height of -1e300 is not.
  EXPECT_TRUE(record::usable_bar(record::Bar{10, 20, 640, 44}));
  EXPECT_TRUE(record::usable_bar(record::Bar{-99'999.5, 0, 1, 1}));
  for (const record::Bar bad : {record::Bar{nan, 0, 1, 1}, record::Bar{0, inf, 1, 1},
                                record::Bar{0, 0, 100'000, 1}, record::Bar{0, 0, 1, -1e300}}) {
    EXPECT_FALSE(record::usable_bar(bad)) << bad.x << " " << bad.y << " " << bad.width;
  }

  record::RecordRequest area;
  area.x = 100;
  area.y = 100;
  area.width = 200;
  area.height = 100;
  // The area spans x 100–300 and y 100–200. Overlap is strict, so a bar that only shares an edge,
  // like the bar at y 200, does not count.
  EXPECT_TRUE(record::bar_overlaps(area, {150, 150, 20, 20}));    // inside
  EXPECT_TRUE(record::bar_overlaps(area, {90, 190, 40, 40}));     // across a corner
  EXPECT_FALSE(record::bar_overlaps(area, {100, 200, 200, 40}));  // touches the bottom edge
  EXPECT_FALSE(record::bar_overlaps(area, {300, 100, 40, 40}));   // touches the right edge
  EXPECT_FALSE(record::bar_overlaps(area, {0, 0, 50, 50}));
}

// Builds a request on a monitor whose origin and scale are given, with the area in that monitor's
// logical units.
record::RecordRequest request(std::int32_t mx, std::int32_t my, float scale, double x, double y,
                              double width, double height) {
  record::RecordRequest r;
  r.monitor.x = mx;
  r.monitor.y = my;
  r.monitor.scale = scale;
  r.x = x;
  r.y = y;
  r.width = width;
  r.height = height;
  return r;
}

TEST(RecordRules, FfmpegGeometry) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    record::RecordRequest in;
    record::FfmpegGeometry out;
  };
  // The monitor origin is added before scaling: (1280+10)×1.5 gives 1935 and (-1280+10)×1.5 gives
  // -1905. Coordinates round half away from zero, so 100.4×1.25 = 125.5 gives 126. Sizes are then
  // cut to even numbers (75 gives 74, 1921 gives 1920) with at least 2, which is also what a
  // negative or NaN scale ends up with.
  const std::vector<Case> cases{
      {"whole monitor", request(0, 0, 1, 0, 0, 1920, 1080), {0, 0, 1920, 1080}},
      {"odd size loses a pixel", request(0, 0, 1, 0, 0, 1921, 3), {0, 0, 1920, 2}},
      {"second monitor, scaled", request(1280, 0, 1.5f, 10, 20, 100, 50), {1935, 30, 150, 74}},
      {"half away from zero", request(0, 0, 1.25f, 0, 0, 100.2, 100.4), {0, 0, 124, 126}},
      {"left of the primary", request(-1280, 0, 1.5f, 10, 0, 10, 10), {-1905, 0, 14, 14}},
      {"tiny at half scale", request(0, 0, 0.5f, 0, 0, 2, 2), {0, 0, 2, 2}},
      {"negative scale", request(0, 0, -1, 5, 5, 100, 100), {-5, -5, 2, 2}},
      {"not-a-number scale", request(0, 0, nan, 5, 5, 100, 100), {0, 0, 2, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(record::ffmpeg_geometry(c.in), c.out) << c.what;
}

// What the command lines must hold, not how they are spelt: the grabbed area, the picture straight
// into the output without a microphone; with one, each part into a hidden file of its own beside
// the output, neither reading the other's device, both stamped from the same instant.
TEST(RecordRules, FfmpegArguments) {
  const record::FfmpegGeometry area{10, 20, 640, 480};
  // Started at 1,700,000,000,012,345 µs, so each part is shifted back by that instant in seconds,
  // as `clock` spells out.
  const std::chrono::system_clock::time_point started{std::chrono::microseconds(1700000000012345)};
  const std::filesystem::path output = "/shots/-x.mp4";
  // Looks for `run` as a contiguous run of arguments inside `args`, so flags must sit next to
  // their values.
  auto has = [](const std::vector<std::string>& args, std::vector<std::string> run) {
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
  };
  const std::vector<std::string> grab{"-f",      "x11grab", "-framerate", "30",          "-grab_x",
                                      "10",      "-grab_y", "20",         "-video_size", "640x480",
                                      "-i",      ":5"};
  const std::vector<std::string> clock{"-itsoffset", "-1700000000.012345"};

  // An empty MicChoice gives a single picture command that writes straight to the output, with no
  // sound command.
  const auto plain = record::ffmpeg_parts("/usr/bin/ffmpeg", area, ":5", {}, output, started);
  EXPECT_EQ(plain.picture.program, "/usr/bin/ffmpeg");
  EXPECT_TRUE(has(plain.picture.args, grab));
  EXPECT_EQ(plain.picture.args.back(), output.string());
  EXPECT_EQ(plain.picture_file, output);
  EXPECT_FALSE(plain.sound);

  const AudioInput usb{"alsa_input.usb", "USB Mic", false};
  // A chosen device is read by its id. With use_default set, the "default" source is read instead,
  // even though a device is present.
  for (const auto& [mic, source] : {std::pair{MicChoice{usb, std::nullopt, false}, "alsa_input.usb"},
                                    std::pair{MicChoice{usb, std::nullopt, true}, "default"}}) {
    SCOPED_TRACE(source);
    const auto parts = record::ffmpeg_parts("/usr/bin/ffmpeg", area, ":5", mic, output, started);
    ASSERT_TRUE(parts.sound);
    // The part files are hidden in the output's folder, named '.' + the output name +
    // ".picture.mp4" or ".sound.mp4".
    EXPECT_EQ(parts.picture_file, "/shots/.-x.mp4.picture.mp4");
    EXPECT_EQ(parts.sound_file, "/shots/.-x.mp4.sound.mp4");
    EXPECT_EQ(parts.picture.args.back(), parts.picture_file.string());
    EXPECT_EQ(parts.sound->args.back(), parts.sound_file.string());
    EXPECT_TRUE(has(parts.picture.args, grab));
    EXPECT_TRUE(has(parts.sound->args, {"-f", "pulse", "-i", source}));
    EXPECT_FALSE(has(parts.picture.args, {"pulse"}));
    EXPECT_FALSE(has(parts.sound->args, {"x11grab"}));
    for (const auto* args : {&parts.picture.args, &parts.sound->args}) {
      EXPECT_TRUE(has(*args, clock));
      EXPECT_TRUE(has(*args, {"-copyts"}));
      // Nothing but errors: the recorder decides from what it sees, never from ffmpeg's words.
      EXPECT_TRUE(has(*args, {"-loglevel", "error"}));
    }
  }
}

// Only existing regular files named ffmpeg or ffmpeg.exe (any case) pass. Other names are refused
// by name even though none of those files exist. A bare name, a directory and a missing path all
// get the "not found" text.
TEST(RecordRules, FfmpegPathCheckAndSearch) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin / "ffmpeg-folder" / "ffmpeg");
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n";
  std::ofstream(bin / "FFMPEG.EXE") << "";

  EXPECT_EQ(record::check_ffmpeg_path((bin / "ffmpeg").string()), bin / "ffmpeg");
  EXPECT_TRUE(record::check_ffmpeg_path((bin / "FFMPEG.EXE").string()));
  for (const char* name : {"ffmpeg.bat", "ffmpeg.", "ffmpeg-7.exe", ".ffmpeg"}) {
    auto checked = record::check_ffmpeg_path((bin / name).string());
    ASSERT_FALSE(checked) << name;
    EXPECT_NE(checked.error().find("is not an ffmpeg binary"), std::string::npos) << name;
  }
  for (const std::string& text :
       {std::string("ffmpeg"), (bin / "ffmpeg-folder" / "ffmpeg").string(),
        (dir.path() / "missing" / "ffmpeg").string()}) {
    auto checked = record::check_ffmpeg_path(text);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error(),
              "ffmpeg not found at " + text +
                  " (Settings → Recording); leave the field empty to search for it.");
  }

  // A configured path that fails is never followed by a search.
  EXPECT_FALSE(record::find_ffmpeg("ffmpeg", bin.string()));
  // The search: relative and empty entries are skipped, the first existing file wins.
  auto found = record::find_ffmpeg(
      "", "." + std::string(":") + ":" + (dir.path() / "none").string() + ":" + bin.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, bin / "ffmpeg");
}

TEST(RecordRules, StatusJson) {
  EXPECT_EQ(record::write_recording_status({}),
            R"({"recording":false,"startedMs":0,"path":"","audio":null,"audioIssue":null})");
  // The path holds the invalid byte 0xFF, which must come out as U+FFFD (EF BF BD). The quotes in
  // the issue must be escaped.
  record::RecordingStatus status{true, 1700000000123, "/shots/a\xff.mp4", "Mic", "note \"x\""};
  EXPECT_EQ(record::write_recording_status(status),
            "{\"recording\":true,\"startedMs\":1700000000123,\"path\":\"/shots/a\xEF\xBF\xBD.mp4\","
            "\"audio\":\"Mic\",\"audioIssue\":\"note \\\"x\\\"\"}");
  EXPECT_EQ(record::video_mime_for_path("/a/b.MP4"), "video/mp4");
  // For "/a/.mp4" std::filesystem sees a dotfile stem with no extension, so no type is given.
  EXPECT_EQ(record::video_mime_for_path("/a/.mp4"), std::nullopt);
}

}  // namespace
}  // namespace brimlow::test
