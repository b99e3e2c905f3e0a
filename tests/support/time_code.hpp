#pragma once
// A time code on an X screen and its reading back from a recording. The painter shows the steady
// clock's milliseconds in the screen's top-left corner as 32 black or white blocks (24 bits of
// time and an 8-bit check), renewed every 2 ms by one copy from a pixmap, so that no grab sees
// half of one code and half of the next. The reader decodes each picture of a video with ffmpeg
// and samples the blocks' centres; what the pictures show is then compared with the instants a
// recording was started and stopped.

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_servers.hpp"

namespace brimlow::test {

// Blocks of 32 pixels (whole 16-pixel macroblocks of the encoder), 8 across and 4 down.
inline constexpr int kCodeBlock = 32;
inline constexpr int kCodeColumns = 8;
inline constexpr int kCodeRows = 4;
inline constexpr int kCodeWidth = kCodeBlock * kCodeColumns;
inline constexpr int kCodeHeight = kCodeBlock * kCodeRows;

// The clock the code shows: steady-clock milliseconds (one clock for every process).
inline std::int64_t code_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::uint8_t code_check(std::uint32_t value) {
  // CRC-8 (polynomial 0x07) of the three bytes: one misread block changes it.
  std::uint8_t crc = 0;
  for (int shift : {16, 8, 0}) {
    crc ^= static_cast<std::uint8_t>(value >> shift);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
  }
  return crc;
}

// The 32 blocks, first the time's highest bit, row by row: true is white.
inline std::array<bool, 32> code_bits(std::int64_t ms) {
  const auto value = static_cast<std::uint32_t>(ms) & 0xffffff;
  const std::uint32_t word = value << 8 | code_check(value);
  std::array<bool, 32> bits{};
  for (int i = 0; i < 32; ++i) bits[i] = (word >> (31 - i) & 1) != 0;
  return bits;
}

// The instant a code shows, its 24 bits taken as the instant nearest to `near` (a code repeats
// every 4.6 hours); none when its check does not match.
inline std::optional<std::int64_t> code_instant(const std::array<bool, 32>& bits,
                                                std::int64_t near) {
  std::uint32_t word = 0;
  for (bool bit : bits) word = word << 1 | (bit ? 1 : 0);
  const std::uint32_t value = word >> 8;
  if (code_check(value) != (word & 0xff)) return std::nullopt;
  constexpr std::int64_t kSpan = 1 << 24;
  std::int64_t delta = (static_cast<std::int64_t>(value) - near) % kSpan;
  if (delta < 0) delta += kSpan;
  if (delta >= kSpan / 2) delta -= kSpan;
  return near + delta;
}

// Paints the code on the root window of `display` from a thread of its own until destroyed.
// `flash`, when set, also paints the screen below the code white (else black), in the same update.
class TimeCodePainter {
 public:
  explicit TimeCodePainter(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    pixmap_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, pixmap_, screen_->root, kCodeWidth, kCodeHeight);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
    paint(false);
    thread_ = std::thread([this] { run(); });
  }
  ~TimeCodePainter() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (c_) xcb_disconnect(c_);
  }
  TimeCodePainter(const TimeCodePainter&) = delete;
  TimeCodePainter& operator=(const TimeCodePainter&) = delete;

  bool painting() const { return screen_ != nullptr; }
  void set_flash(bool on) { flash_ = on; }
  // The longest time between two codes reaching the screen, in ms: a recording cannot show
  // the time move on in finer steps than its painter did.
  std::int64_t longest_gap_ms() const { return longest_gap_.load(); }

 private:
  void fill(xcb_drawable_t where, std::uint32_t pixel, const std::vector<xcb_rectangle_t>& rects) {
    if (rects.empty()) return;
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &pixel);
    xcb_poly_fill_rectangle(c_, where, gc_, static_cast<std::uint32_t>(rects.size()), rects.data());
  }

  // One code: drawn into the pixmap, then copied to the screen at once. Returns once the server
  // has done it.
  void paint(bool flash) {
    const auto bits = code_bits(code_clock_ms());
    std::vector<xcb_rectangle_t> white, black;
    for (int i = 0; i < 32; ++i) {
      const xcb_rectangle_t block{static_cast<std::int16_t>(i % kCodeColumns * kCodeBlock),
                                  static_cast<std::int16_t>(i / kCodeColumns * kCodeBlock),
                                  kCodeBlock, kCodeBlock};
      (bits[i] ? white : black).push_back(block);
    }
    fill(pixmap_, screen_->white_pixel, white);
    fill(pixmap_, screen_->black_pixel, black);
    if (flash != flashed_) {
      const xcb_rectangle_t below{
          0, kCodeHeight, screen_->width_in_pixels,
          static_cast<std::uint16_t>(screen_->height_in_pixels - kCodeHeight)};
      fill(screen_->root, flash ? screen_->white_pixel : screen_->black_pixel, {below});
      flashed_ = flash;
    }
    xcb_copy_area(c_, pixmap_, screen_->root, gc_, 0, 0, 0, 0, kCodeWidth, kCodeHeight);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  void run() {
    auto next = std::chrono::steady_clock::now();
    auto last = next;
    while (running_) {
      next += std::chrono::milliseconds(2);
      std::this_thread::sleep_until(next);
      paint(flash_);
      const auto now = std::chrono::steady_clock::now();
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (gap > longest_gap_) longest_gap_ = gap;
      last = now;
      // Behind (a loaded machine): on from now rather than in a burst.
      if (now - next > std::chrono::milliseconds(2)) next = now;
    }
  }

  xcb_connection_t* c_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  xcb_pixmap_t pixmap_ = 0;
  xcb_gcontext_t gc_ = 0;
  bool flashed_ = true;  // so that the first update paints the screen below black
  std::atomic<bool> flash_{false};
  std::atomic<bool> running_{true};
  std::atomic<std::int64_t> longest_gap_{0};
  std::thread thread_;
};

// One decoded picture: its presentation time in the file, the instant its code shows (none when
// unreadable), and whether the screen below the code was mostly white.
struct CodedPicture {
  double seconds = 0;
  std::optional<std::int64_t> instant;
  bool bright = false;
};

// Every picture of the file's first video stream, in presentation order (ffmpeg decodes a
// top-left square of kCodeWidth pixels to gray through a pipe). `near`: about when it was recorded.
inline std::vector<CodedPicture> read_coded_pictures(const std::filesystem::path& file,
                                                     std::int64_t near) {
  constexpr int kSide = kCodeWidth;
  const ProgramRun gray =
      run_for_output({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-vf",
                      "crop=" + std::to_string(kSide) + ":" + std::to_string(kSide) + ":0:0",
                      "-pix_fmt", "gray", "-vsync", "passthrough", "-f", "rawvideo", "-"},
                     std::chrono::minutes(5));
  const ProgramRun times =
      run_for_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "packet=pts_time", "-of", "csv=p=0", file.string()},
                     std::chrono::minutes(5));
  std::vector<double> pts;
  std::size_t at = 0;
  while (at < times.out.size()) {
    const auto end = std::min(times.out.find('\n', at), times.out.size());
    const std::string line = times.out.substr(at, end - at);
    if (!line.empty() && line != "N/A") pts.push_back(std::strtod(line.c_str(), nullptr));
    at = end + 1;
  }
  std::sort(pts.begin(), pts.end());
  std::vector<CodedPicture> pictures;
  const std::size_t frame = static_cast<std::size_t>(kSide) * kSide;
  for (std::size_t f = 0; (f + 1) * frame <= gray.out.size(); ++f) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(gray.out.data() + f * frame);
    std::array<bool, 32> bits{};
    for (int i = 0; i < 32; ++i) {
      const int x = i % kCodeColumns * kCodeBlock + kCodeBlock / 2;
      const int y = i / kCodeColumns * kCodeBlock + kCodeBlock / 2;
      bits[i] = data[y * kSide + x] >= 128;
    }
    long sum = 0, count = 0;
    for (int y = kCodeHeight + 8; y < kSide; y += 16) {
      for (int x = 8; x < kSide; x += 16, ++count) sum += data[y * kSide + x];
    }
    CodedPicture picture;
    picture.seconds = f < pts.size() ? pts[f] : -1;
    picture.instant = code_instant(bits, near);
    picture.bright = count > 0 && sum / count >= 128;
    pictures.push_back(picture);
  }
  return pictures;
}

// What a recording's pictures show against the instants it was started and stopped.
struct CodeSummary {
  std::size_t pictures = 0;
  std::size_t unreadable = 0;
  std::size_t fresh = 0;                // pictures showing an instant later than every one before
  std::size_t backwards = 0;            // pictures showing an instant earlier than one before
  std::optional<std::int64_t> first;    // the first instant shown
  std::optional<std::int64_t> last;     // the latest instant shown
  std::int64_t longest_still_ms = 0;    // the longest time between two consecutive new instants
  std::int64_t longest_still_from = 0;  // the instant it starts with
  std::vector<std::int64_t> stills_ms;  // every time between two consecutive new instants
  std::size_t after_stop = 0;           // pictures showing an instant after the stop
  std::int64_t latest_past_stop_ms = 0;
};

inline CodeSummary summarize_codes(const std::vector<CodedPicture>& pictures,
                                   std::int64_t stop_ms) {
  CodeSummary summary;
  summary.pictures = pictures.size();
  for (const auto& picture : pictures) {
    if (!picture.instant) {
      ++summary.unreadable;
      continue;
    }
    const std::int64_t instant = *picture.instant;
    if (!summary.first) summary.first = instant;
    if (!summary.last || instant > *summary.last) {
      if (summary.last) summary.stills_ms.push_back(instant - *summary.last);
      if (summary.last && instant - *summary.last > summary.longest_still_ms) {
        summary.longest_still_ms = instant - *summary.last;
        summary.longest_still_from = *summary.last;
      }
      summary.last = instant;
      ++summary.fresh;
    } else if (instant < *summary.last) {
      ++summary.backwards;
    }
    if (instant > stop_ms) {
      ++summary.after_stop;
      summary.latest_past_stop_ms = std::max(summary.latest_past_stop_ms, instant - stop_ms);
    }
  }
  return summary;
}

}  // namespace brimlow::test
