// MP4 writing over libavformat with libx264 and FFmpeg's native AAC encoder, and BGRX to I420
// conversion over libyuv.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}
#include <libyuv/convert_from_argb.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/mp4/libav_common.hpp"
#include "platform/mp4/mp4.hpp"
#include "platform/mp4/probe.hpp"

namespace brimlow::platform {

namespace {

// Chosen by measurement: recording 1080p at 30 frames per second with sound takes about 0.6 of a
// core (veryfast: about 1), and 4K mostly keeps up on an 8-core machine.
constexpr const char* kX264Preset = "superfast";
// x264 encodes whole pictures on threads of their own, a few in flight. Measured at 1440p beside
// `stress-ng --cpu 8`: slices of each picture in parallel (zerolatency's way) kept about a tenth
// fewer pictures, since every picture waits for its slowest slice's thread; at 4K, 8 threads
// on whole pictures held 870 MB, 4 held 460 MB (slices on 8: 420 MB) and kept 30 a second.
constexpr unsigned kMinX264Threads = 2;
constexpr unsigned kMaxX264Threads = 4;
constexpr int kFramesPerSecond = 30;
// An empty index up front and a fragment of the file every second (and at every keyframe):
// every fragment already written plays after a crash, which so loses at most about a second, and
// the stop appends a small index instead of rewriting the file.
constexpr const char* kFragmentFlags = "frag_keyframe+empty_moov+default_base_moof";
constexpr const char* kFragmentMicroseconds = "1000000";
// Measured at 1080p: a keyframe every second made files about 70 % larger than x264's default
// interval; every five seconds about 12 %, for the same CPU. Seeking starts from one of them.
constexpr int kKeyframeInterval = 5 * kFramesPerSecond;
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr std::int64_t kAudioBitRate = 128000;
constexpr std::size_t kPcmFrameBytes = 4;

using libav::quiet_libraries;
std::string av_error(int code) { return libav::error_text(code); }

// Converts with libyuv's vector code on the calling thread: about 1.5 ms for a 1440p picture,
// a tenth of what libswscale took for the same conversion, and no threads to wake.
class YuvFrameConverter final : public FrameConverter {
 public:
  YuvFrameConverter(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  std::expected<void, std::string> convert(const std::uint8_t* bgrx, std::size_t stride,
                                           Yuv420Frame& out) override {
    if (out.width < width_ || out.height < height_) {
      return std::unexpected(std::string("cannot convert a picture: the frame is too small"));
    }
    // libyuv's "ARGB" is BGRA in memory; the padding byte is never read into the result.
    const int r = libyuv::ARGBToI420(
        bgrx, static_cast<int>(stride), out.y(), static_cast<int>(out.y_stride), out.u(),
        static_cast<int>(out.c_stride), out.v(), static_cast<int>(out.c_stride),
        static_cast<int>(width_), static_cast<int>(height_));
    if (r != 0) return std::unexpected(std::string("cannot convert a picture: bad arguments"));
    if (out.width > width_ || out.height > height_) fill_outside(out);
    return {};
  }

 private:
  // Black (limited range) where the picture does not reach.
  void fill_outside(Yuv420Frame& out) const {
    fill_plane(out.y(), out.y_stride, out.width, out.height, width_, height_, 16);
    const std::uint32_t cw = (width_ + 1) / 2;
    const std::uint32_t ch = (height_ + 1) / 2;
    fill_plane(out.u(), out.c_stride, out.width / 2, out.height / 2, cw, ch, 128);
    fill_plane(out.v(), out.c_stride, out.width / 2, out.height / 2, cw, ch, 128);
  }
  static void fill_plane(std::uint8_t* plane, std::size_t stride, std::uint32_t width,
                         std::uint32_t height, std::uint32_t covered_width,
                         std::uint32_t covered_height, std::uint8_t value) {
    covered_width = std::min(covered_width, width);
    covered_height = std::min(covered_height, height);
    for (std::uint32_t row = 0; row < height; ++row) {
      std::uint8_t* line = plane + std::size_t{row} * stride;
      if (row < covered_height) {
        std::memset(line + covered_width, value, width - covered_width);
      } else {
        std::memset(line, value, width);
      }
    }
  }

  std::uint32_t width_;
  std::uint32_t height_;
};

struct CodecContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FormatFree {
  void operator()(AVFormatContext* context) const {
    if (context->pb) avio_closep(&context->pb);
    avformat_free_context(context);
  }
};

class LibavMp4Writer final : public Mp4Writer {
 public:
  static std::expected<std::unique_ptr<Mp4Writer>, std::string> make(const Mp4Settings& settings);

  std::expected<void, std::string> write_video(std::shared_ptr<const Yuv420Frame> frame,
                                               std::int64_t index) override;
  std::expected<void, std::string> write_audio(std::span<const std::uint8_t> pcm) override;
  std::expected<void, std::string> finish() override;
  bool file_opened() const override { return opened_; }

 private:
  std::expected<void, std::string> open_file();
  std::string io_error(int code) const;
  std::expected<void, std::string> check_file_present();
  std::expected<void, std::string> drain(AVCodecContext* codec, AVStream* stream);
  enum class Rest { kKeep, kFlush };
  std::expected<void, std::string> encode_audio(Rest rest);

  Mp4Settings settings_;
  std::unique_ptr<AVFormatContext, FormatFree> format_;
  std::unique_ptr<AVCodecContext, CodecContextFree> video_;
  std::unique_ptr<AVCodecContext, CodecContextFree> audio_;
  AVStream* video_stream_ = nullptr;
  AVStream* audio_stream_ = nullptr;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  std::unique_ptr<AVFrame, FrameFree> audio_frame_;
  std::vector<std::int16_t> pending_pcm_;  // interleaved samples not yet encoded
  std::int64_t audio_samples_ = 0;         // per channel, encoded so far
  std::int64_t video_packets_ = 0;
  bool opened_ = false;
  bool finished_ = false;
};

std::expected<std::unique_ptr<Mp4Writer>, std::string> LibavMp4Writer::make(
    const Mp4Settings& settings) {
  if (settings.width == 0 || settings.height == 0 || settings.width % 2 || settings.height % 2) {
    return std::unexpected(
        fmt::format("the video size {}x{} is not even", settings.width, settings.height));
  }
  auto writer = std::unique_ptr<LibavMp4Writer>(new LibavMp4Writer());
  writer->settings_ = settings;

  AVFormatContext* format = nullptr;
  // A name starting with a protocol ("pipe:", "http:") must stay a file.
  const std::string url = "file:" + settings.path.string();
  if (const int r = avformat_alloc_output_context2(&format, nullptr, "mp4", url.c_str()); r < 0) {
    return std::unexpected(fmt::format("no MP4 writer: {}", av_error(r)));
  }
  writer->format_.reset(format);
  const bool global_header = (format->oformat->flags & AVFMT_GLOBALHEADER) != 0;

  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  if (!h264) return std::unexpected(std::string("the H.264 encoder libx264 is missing"));
  writer->video_.reset(avcodec_alloc_context3(h264));
  AVCodecContext* video = writer->video_.get();
  if (!video) return std::unexpected(std::string("out of memory"));
  video->width = static_cast<int>(settings.width);
  video->height = static_cast<int>(settings.height);
  video->time_base = AVRational{1, kFramesPerSecond};
  video->framerate = AVRational{kFramesPerSecond, 1};
  video->sample_aspect_ratio = AVRational{1, 1};
  video->pix_fmt = AV_PIX_FMT_YUV420P;
  video->gop_size = kKeyframeInterval;
  video->bit_rate = static_cast<std::int64_t>(settings.video_bit_rate);
  video->thread_count = static_cast<int>(
      std::clamp(std::thread::hardware_concurrency(), kMinX264Threads, kMaxX264Threads));
  if (global_header) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const std::string preset = settings.x264_preset.empty() ? kX264Preset : settings.x264_preset;
  av_opt_set(video->priv_data, "preset", preset.c_str(), 0);
  // No lookahead and no B-frames: x264 then holds a few pictures instead of dozens, and the file
  // is complete soon after the stop.
  av_opt_set(video->priv_data, "tune", "zerolatency", 0);
  av_opt_set(video->priv_data, "x264-params", "sliced-threads=0", 0);
  if (const int r = avcodec_open2(video, h264, nullptr); r < 0) {
    return std::unexpected(fmt::format("cannot open the H.264 encoder: {}", av_error(r)));
  }
  writer->video_stream_ = avformat_new_stream(format, nullptr);
  if (!writer->video_stream_) return std::unexpected(std::string("out of memory"));
  writer->video_stream_->time_base = video->time_base;
  writer->video_stream_->avg_frame_rate = video->framerate;
  avcodec_parameters_from_context(writer->video_stream_->codecpar, video);

  if (settings.audio) {
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) return std::unexpected(std::string("the AAC encoder is missing"));
    writer->audio_.reset(avcodec_alloc_context3(aac));
    AVCodecContext* audio = writer->audio_.get();
    if (!audio) return std::unexpected(std::string("out of memory"));
    audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audio->sample_rate = kSampleRate;
    av_channel_layout_default(&audio->ch_layout, kChannels);
    audio->bit_rate = kAudioBitRate;
    audio->time_base = AVRational{1, kSampleRate};
    if (global_header) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int r = avcodec_open2(audio, aac, nullptr); r < 0) {
      return std::unexpected(fmt::format("cannot open the AAC encoder: {}", av_error(r)));
    }
    writer->audio_stream_ = avformat_new_stream(format, nullptr);
    if (!writer->audio_stream_) return std::unexpected(std::string("out of memory"));
    writer->audio_stream_->time_base = audio->time_base;
    avcodec_parameters_from_context(writer->audio_stream_->codecpar, audio);

    writer->audio_frame_.reset(av_frame_alloc());
    AVFrame* frame = writer->audio_frame_.get();
    if (!frame) return std::unexpected(std::string("out of memory"));
    frame->format = audio->sample_fmt;
    frame->nb_samples = audio->frame_size;
    frame->sample_rate = kSampleRate;
    av_channel_layout_copy(&frame->ch_layout, &audio->ch_layout);
    if (const int r = av_frame_get_buffer(frame, 0); r < 0) {
      return std::unexpected(fmt::format("cannot make an audio frame: {}", av_error(r)));
    }
  }
  writer->packet_.reset(av_packet_alloc());
  if (!writer->packet_) return std::unexpected(std::string("out of memory"));
  return writer;
}

std::expected<void, std::string> LibavMp4Writer::open_file() {
  AVFormatContext* format = format_.get();
  const std::string path = settings_.path.string();
  if (const int r = avio_open(&format->pb, format->url, AVIO_FLAG_WRITE); r < 0) {
    return std::unexpected(fmt::format("{}: {}", av_error(r), path));
  }
  opened_ = true;
  // Each finished fragment goes to the kernel at once, so a crash of this process keeps it.
  format->flush_packets = 1;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", kFragmentFlags, 0);
  av_dict_set(&options, "frag_duration", kFragmentMicroseconds, 0);
  const int r = avformat_write_header(format, &options);
  av_dict_free(&options);
  if (r < 0) return std::unexpected(io_error(r));
  return {};
}

// The cause in words and the file it concerns: "No space left on device: /path".
std::string LibavMp4Writer::io_error(int code) const {
  return fmt::format("{}: {}", av_error(code), settings_.path.string());
}

// Writing on into a file whose folder was removed succeeds, but nothing would be left at the
// end: the recording fails as soon as its file is gone.
std::expected<void, std::string> LibavMp4Writer::check_file_present() {
  std::error_code error;
  if (!std::filesystem::exists(settings_.path, error) && !error) {
    return std::unexpected(io_error(AVERROR(ENOENT)));
  }
  return {};
}

std::expected<void, std::string> LibavMp4Writer::drain(AVCodecContext* codec, AVStream* stream) {
  AVPacket* packet = packet_.get();
  for (;;) {
    const int r = avcodec_receive_packet(codec, packet);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    if (r < 0) return std::unexpected(fmt::format("the encoder failed: {}", av_error(r)));
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // About once a second.
    const bool check = codec == video_.get() && video_packets_++ % kFramesPerSecond == 0;
    const int w = av_interleaved_write_frame(format_.get(), packet);
    av_packet_unref(packet);
    if (w < 0) return std::unexpected(io_error(w));
    if (check) {
      if (auto present = check_file_present(); !present) return present;
    }
  }
}

std::expected<void, std::string> LibavMp4Writer::write_video(
    std::shared_ptr<const Yuv420Frame> picture, std::int64_t index) {
  if (finished_) return std::unexpected(std::string("the file is finished"));
  if (!picture || picture->width != settings_.width || picture->height != settings_.height ||
      picture->y_stride < picture->width || picture->c_stride < picture->width / 2 ||
      picture->data.size() <
          picture->y_stride * picture->height + 2 * picture->c_stride * (picture->height / 2)) {
    return std::unexpected(std::string("a frame of the wrong size"));
  }
  if (!opened_) {
    if (auto opened = open_file(); !opened) return opened;
  }
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!frame) return std::unexpected(std::string("out of memory"));
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = static_cast<int>(picture->width);
  frame->height = static_cast<int>(picture->height);
  frame->pts = index;
  // The encoder reads the picture in place; the buffer keeps it alive as long as it needs it.
  auto* keep = new std::shared_ptr<const Yuv420Frame>(picture);
  frame->buf[0] = av_buffer_create(
      const_cast<std::uint8_t*>(picture->data.data()), picture->data.size(),
      [](void* opaque, std::uint8_t*) {
        delete static_cast<std::shared_ptr<const Yuv420Frame>*>(opaque);
      },
      keep, AV_BUFFER_FLAG_READONLY);
  if (!frame->buf[0]) {
    delete keep;
    return std::unexpected(std::string("out of memory"));
  }
  frame->data[0] = const_cast<std::uint8_t*>(picture->y());
  frame->data[1] = const_cast<std::uint8_t*>(picture->u());
  frame->data[2] = const_cast<std::uint8_t*>(picture->v());
  frame->linesize[0] = static_cast<int>(picture->y_stride);
  frame->linesize[1] = static_cast<int>(picture->c_stride);
  frame->linesize[2] = static_cast<int>(picture->c_stride);
  if (const int r = avcodec_send_frame(video_.get(), frame.get()); r < 0) {
    return std::unexpected(fmt::format("the H.264 encoder failed: {}", av_error(r)));
  }
  frame.reset();
  if (auto drained = drain(video_.get(), video_stream_); !drained) return drained;
  // Sound that came before the file was opened goes in now.
  if (audio_) return encode_audio(Rest::kKeep);
  return {};
}

std::expected<void, std::string> LibavMp4Writer::write_audio(std::span<const std::uint8_t> pcm) {
  if (finished_) return std::unexpected(std::string("the file is finished"));
  if (!audio_) return {};
  const std::size_t whole = pcm.size() / kPcmFrameBytes * kPcmFrameBytes;
  const std::size_t old = pending_pcm_.size();
  pending_pcm_.resize(old + whole / 2);
  std::memcpy(pending_pcm_.data() + old, pcm.data(), whole);  // little-endian host
  if (!opened_) return {};
  return encode_audio(Rest::kKeep);
}

// Encodes the pending samples as whole AAC frames; what is left of a frame waits for more sound,
// unless this is the end of the file (an encoder pads a short frame with silence, so a short
// frame anywhere else would lengthen the sound).
std::expected<void, std::string> LibavMp4Writer::encode_audio(Rest rest) {
  AVCodecContext* codec = audio_.get();
  AVFrame* frame = audio_frame_.get();
  const std::size_t frame_size = static_cast<std::size_t>(codec->frame_size);
  const std::size_t samples = pending_pcm_.size() / kChannels;
  std::size_t done = 0;
  while (samples - done >= frame_size || (rest == Rest::kFlush && samples > done)) {
    const std::size_t count = std::min(frame_size, samples - done);
    if (const int r = av_frame_make_writable(frame); r < 0) {
      return std::unexpected(fmt::format("the AAC encoder failed: {}", av_error(r)));
    }
    auto* left = reinterpret_cast<float*>(frame->data[0]);
    auto* right = reinterpret_cast<float*>(frame->data[1]);
    const std::int16_t* in = pending_pcm_.data() + done * kChannels;
    for (std::size_t i = 0; i < count; ++i) {
      left[i] = static_cast<float>(in[2 * i]) / 32768.0f;
      right[i] = static_cast<float>(in[2 * i + 1]) / 32768.0f;
    }
    frame->nb_samples = static_cast<int>(count);
    frame->pts = audio_samples_;
    const int r = avcodec_send_frame(codec, frame);
    frame->nb_samples = codec->frame_size;
    if (r < 0) return std::unexpected(fmt::format("the AAC encoder failed: {}", av_error(r)));
    audio_samples_ += static_cast<std::int64_t>(count);
    done += count;
    if (auto drained = drain(codec, audio_stream_); !drained) return drained;
  }
  pending_pcm_.erase(pending_pcm_.begin(),
                     pending_pcm_.begin() + static_cast<std::ptrdiff_t>(done * kChannels));
  return {};
}

std::expected<void, std::string> LibavMp4Writer::finish() {
  if (finished_) return {};
  finished_ = true;
  if (!opened_) return {};
  if (audio_) {
    if (auto encoded = encode_audio(Rest::kFlush); !encoded) return encoded;
    avcodec_send_frame(audio_.get(), nullptr);
    if (auto drained = drain(audio_.get(), audio_stream_); !drained) return drained;
  }
  avcodec_send_frame(video_.get(), nullptr);
  if (auto drained = drain(video_.get(), video_stream_); !drained) return drained;
  if (const int r = av_write_trailer(format_.get()); r < 0) {
    return std::unexpected(io_error(r));
  }
  if (const int r = avio_closep(&format_->pb); r < 0) return std::unexpected(io_error(r));
  return {};
}

// How the top-level boxes of a file this program wrote lie: where what plays ends (the last
// complete box, a fragment's header counting only together with its data), and whether any
// fragment of pictures and sound is in it.
struct BoxWalk {
  std::uint64_t playable_end = 0;
  bool has_media = false;
};

bool printable_type(const std::uint8_t* type) {
  return std::all_of(type, type + 4, [](std::uint8_t c) { return c >= 0x20 && c < 0x7f; });
}

// Walks the boxes of `path` (`size` bytes). A box that runs past the end, or whose header is cut,
// is where the writer was interrupted: the walk ends there. A file that does not start with a
// complete `ftyp` box, or with a box no writer makes (a size below its own header, a type that
// is not text), is not one of our recordings: an error, so that nothing of it is cut.
std::expected<BoxWalk, std::string> walk_boxes(const std::filesystem::path& path,
                                               std::uint64_t size) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::unexpected(fmt::format("{}: {}", std::strerror(errno), path.string()));
  const auto not_ours = [&](std::string_view why) {
    return std::unexpected(fmt::format("not a recording of this program ({}): {}", why,
                                       path.string()));
  };
  std::expected<BoxWalk, std::string> walk = BoxWalk{};
  std::uint64_t at = 0;
  while (at + 8 <= size) {
    std::uint8_t head[16];
    if (::fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(head, 1, 8, file) != 8)
      break;
    std::uint64_t length = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                           (std::uint64_t{head[2]} << 8) | head[3];
    std::uint64_t header = 8;
    if (length == 1) {
      if (at + 16 > size || std::fread(head + 8, 1, 8, file) != 8) break;  // a cut header
      length = 0;
      for (int i = 8; i < 16; ++i) length = (length << 8) | head[i];
      header = 16;
    } else if (length == 0) {
      // "To the end of the file": never written to a seekable file; zeros the interruption left.
      break;
    }
    if (length < header) {
      walk = not_ours(fmt::format("a box of {} bytes at byte {}", length, at));
      break;
    }
    if (!printable_type(head + 4)) {
      walk = not_ours(fmt::format("a box without a name at byte {}", at));
      break;
    }
    if (at == 0 && std::memcmp(head + 4, "ftyp", 4) != 0) {
      walk = not_ours("it does not start with an ftyp box");
      break;
    }
    if (length > size - at) break;  // cut short
    at += length;
    if (std::memcmp(head + 4, "moof", 4) != 0) walk->playable_end = at;
    if (std::memcmp(head + 4, "mdat", 4) == 0) walk->has_media = true;
  }
  std::fclose(file);
  if (walk && walk->playable_end == 0) return not_ours("it does not start with a complete ftyp box");
  return walk;
}

}  // namespace

std::expected<double, std::string> keep_interrupted_mp4(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(fmt::format("{}: {}", error.message(), path.string()));
  quiet_libraries();
  auto walk = walk_boxes(path, size);
  if (!walk) return std::unexpected(walk.error());
  if (!walk->has_media) {
    return std::unexpected(fmt::format("no pictures were written: {}", path.string()));
  }
  if (walk->playable_end < size) {
    std::filesystem::resize_file(path, walk->playable_end, error);
    if (error) return std::unexpected(fmt::format("{}: {}", error.message(), path.string()));
  }
  AVFormatContext* format = nullptr;
  const std::string url = "file:" + path.string();
  if (const int r = avformat_open_input(&format, url.c_str(), nullptr, nullptr); r < 0) {
    return std::unexpected(fmt::format("{}: {}", av_error(r), path.string()));
  }
  const int r = avformat_find_stream_info(format, nullptr);
  avformat_close_input(&format);
  if (r < 0) return std::unexpected(fmt::format("{}: {}", av_error(r), path.string()));
  // The picture's length: the sound may start before the first picture.
  auto content = probe_video(path);
  if (!content) return std::unexpected(content.error());
  return content->seconds;
}

std::expected<std::unique_ptr<FrameConverter>, std::string> make_frame_converter(
    std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected(std::string("an empty picture"));
  constexpr std::uint32_t kMaxSide = 1u << 16;
  if (width > kMaxSide || height > kMaxSide) {
    return std::unexpected(fmt::format("cannot convert {}x{} pictures", width, height));
  }
  return std::make_unique<YuvFrameConverter>(width, height);
}

std::expected<std::unique_ptr<Mp4Writer>, std::string> make_mp4_writer(
    const Mp4Settings& settings) {
  quiet_libraries();
  return LibavMp4Writer::make(settings);
}

}  // namespace brimlow::platform
