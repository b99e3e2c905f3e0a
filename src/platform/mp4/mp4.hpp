#pragma once
// MP4 files of H.264 video and AAC sound, and the picture format the encoder takes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brimlow::platform {

// A picture in planar YUV 4:2:0 (I420): the Y plane, then U, then V. Width and height are even.
// Rows are padded to 64 bytes, with 64 bytes more at the end: the vector code of the converter
// writes whole blocks past the last pixel of a row.
struct Yuv420Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t y_stride = 0;  // bytes per row of Y
  std::size_t c_stride = 0;  // bytes per row of U and of V
  std::vector<std::uint8_t> data;

  static Yuv420Frame make(std::uint32_t width, std::uint32_t height) {
    Yuv420Frame frame;
    frame.width = width;
    frame.height = height;
    frame.y_stride = (std::size_t{width} + 63) / 64 * 64;
    frame.c_stride = (std::size_t{width} / 2 + 63) / 64 * 64;
    frame.data.resize(frame.y_stride * height + 2 * frame.c_stride * (height / 2) + 64);
    return frame;
  }
  std::uint8_t* y() { return data.data(); }
  std::uint8_t* u() { return data.data() + y_stride * height; }
  std::uint8_t* v() { return u() + c_stride * (height / 2); }
  const std::uint8_t* y() const { return data.data(); }
  const std::uint8_t* u() const { return data.data() + y_stride * height; }
  const std::uint8_t* v() const { return u() + c_stride * (height / 2); }
};

// Turns BGRX pictures (rows top to bottom) of one size into I420. One thread at a time.
class FrameConverter {
 public:
  virtual ~FrameConverter() = default;
  // `bgrx` is `width` x `height` of the converter, rows `stride` bytes apart. `out` (made by
  // `Yuv420Frame::make`, at least the converter's size) receives the picture at its top-left
  // corner; the rest of `out` becomes black.
  // Error: "cannot convert a picture: {cause}" (out of memory).
  virtual std::expected<void, std::string> convert(const std::uint8_t* bgrx, std::size_t stride,
                                                   Yuv420Frame& out) = 0;
};
std::expected<std::unique_ptr<FrameConverter>, std::string> make_frame_converter(
    std::uint32_t width, std::uint32_t height);

struct Mp4Settings {
  std::uint32_t width = 0;           // even
  std::uint32_t height = 0;          // even
  std::uint64_t video_bit_rate = 0;  // bits per second
  bool audio = false;                // an AAC track of 48 kHz stereo, fed 16-bit little-endian PCM
  std::filesystem::path path;
  // The x264 speed preset; none: the program's own choice. For benchmarks.
  std::string x264_preset;
};

// Writes one MP4 file: H.264 (yuv420p, 30 frames per second) and, when asked, AAC (48 kHz,
// stereo, 128 kb/s). All calls from one thread. The file is opened at the first video frame, so a
// writer that never gets one leaves the path alone.
class Mp4Writer {
 public:
  virtual ~Mp4Writer() = default;
  // `index` counts frames at 30 per second from the start; gaps are allowed, repeats are not.
  virtual std::expected<void, std::string> write_video(std::shared_ptr<const Yuv420Frame> frame,
                                                       std::int64_t index) = 0;
  // Whole PCM frames (4 bytes: left, right), played one after the other from the start.
  virtual std::expected<void, std::string> write_audio(std::span<const std::uint8_t> pcm) = 0;
  // Drains the encoders and completes the file; nothing to do when it was never opened.
  virtual std::expected<void, std::string> finish() = 0;
  virtual bool file_opened() const = 0;
};

// Over libavformat "mp4", libx264 and FFmpeg's own AAC encoder. Checks that both encoders open;
// does not touch the file yet.
std::expected<std::unique_ptr<Mp4Writer>, std::string> make_mp4_writer(const Mp4Settings& settings);

// A recording whose writer died mid-way: cuts an incomplete fragment off its end, so that what
// was written plays, and answers how many seconds of it play. Only a file laid out as the
// recorders write it is cut: one that does not start with a complete `ftyp` box or holds a box
// no writer makes ("not a recording of this program (...): {path}"), and one without a complete
// fragment of pictures ("no pictures were written: {path}"), are left as they are. Other errors:
// the file cannot be read or resized, or does not play ("{cause}: {path}").
std::expected<double, std::string> keep_interrupted_mp4(const std::filesystem::path& path);

}  // namespace brimlow::platform
