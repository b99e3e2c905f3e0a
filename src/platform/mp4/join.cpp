#include "platform/mp4/join.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <variant>

#include "platform/mp4/durable_output.hpp"
#include "platform/mp4/libav_common.hpp"
#include "platform/mp4/sound_timeline.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::platform {
namespace {

constexpr int kAacFrame = 1'024;  // samples of one AAC-LC packet

std::string av_error(int code) { return libav::error_text(code); }

std::unexpected<JoinError> failure(JoinFailure kind, std::string text) {
  return std::unexpected(JoinError{kind, std::move(text)});
}

// libav gives the system's errors as AVERROR(errno), small numbers, and its own (the end of a
// file, data it cannot make sense of) as large tags: those say what a file holds, these that it
// cannot be read now.
bool system_error(int code) { return code < 0 && code > -4'096; }

// What a failure to open or read a part means: a part that is not there, or holds nothing that
// plays, has nothing to give; any other error may pass.
bool holds_nothing(int code) { return !system_error(code) || code == AVERROR(ENOENT); }

JoinFailure write_failure(int code) {
  if (code == AVERROR(ENOSPC) || code == AVERROR(EDQUOT)) return JoinFailure::kNoSpace;
  return JoinFailure::kOther;
}

struct InputCloser {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

struct OutputFree {
  // The output's file belongs to its DurableOutput.
  void operator()(AVFormatContext* format) const { avformat_free_context(format); }
};
using Output = std::unique_ptr<AVFormatContext, OutputFree>;

struct CodecFree {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

std::expected<Input, int> open_input(const std::filesystem::path& path) {
  AVFormatContext* format = nullptr;
  const std::string url = "file:" + path.string();
  if (const int r = avformat_open_input(&format, url.c_str(), nullptr, nullptr); r < 0) {
    return std::unexpected(r);
  }
  // An MP4's header says all a copy needs of each track: its packets are not decoded to find
  // out (which took most of a join's time).
  return Input(format);
}

// One input's packets of one stream, read ahead by one, or by `ahead` ticks of its stamps with
// each stamp told to `on_read` as it is read.
class Track {
 public:
  Track(AVFormatContext* format, int stream) : format_(format), stream_(stream) {}
  void read_ahead(std::int64_t ahead, std::function<void(std::int64_t)> on_read) {
    ahead_ = ahead;
    on_read_ = std::move(on_read);
    // What was read already is told first, in order.
    for (const auto& packet : held_) on_read_(packet->dts);
  }
  AVStream* stream() const { return format_->streams[stream_]; }
  // The next packet of the stream, or none at its end (a cut file ends where it was cut) or
  // when it cannot be read (`error`).
  AVPacket* peek() {
    while (!ended_ && (held_.empty() || held_.back()->dts - held_.front()->dts < ahead_)) {
      Packet packet(av_packet_alloc());
      const int r = packet ? av_read_frame(format_, packet.get()) : AVERROR(ENOMEM);
      if (r < 0) {
        ended_ = true;
        if (system_error(r)) error_ = r;
        break;
      }
      if (packet->stream_index != stream_ || packet->dts == AV_NOPTS_VALUE) continue;
      if (on_read_) on_read_(packet->dts);
      held_.push_back(std::move(packet));
    }
    return held_.empty() ? nullptr : held_.front().get();
  }
  Packet take() {
    if (held_.empty()) return nullptr;
    Packet packet = std::move(held_.front());
    held_.pop_front();
    return packet;
  }
  int error() const { return error_; }
  double seconds(std::int64_t stamp) const {
    return static_cast<double>(stamp) * av_q2d(stream()->time_base);
  }

 private:
  AVFormatContext* format_;
  int stream_;
  std::deque<Packet> held_;
  std::int64_t ahead_ = 0;
  std::function<void(std::int64_t)> on_read_;
  bool ended_ = false;
  int error_ = 0;
};

// A sound part and its stream of sound; or why it holds none (it is then left out). One that
// cannot be read now is an error: a file joined without it would lose its sound.
struct SoundInput {
  Input input;
  int stream = -1;
};
std::expected<std::variant<SoundInput, std::string>, JoinError> open_sound(
    const std::filesystem::path& sound) {
  auto unreadable = [&](int code) {
    return failure(JoinFailure::kUnreadable, fmt::format("{}: {}", av_error(code), sound.string()));
  };
  std::error_code error;
  const auto size = std::filesystem::file_size(sound, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return unreadable(AVERROR(error.value()));
  }
  if (error) return fmt::format("{}: {}", error.message(), sound.string());
  if (size == 0) return fmt::format("nothing was written: {}", sound.string());
  auto opened = open_input(sound);
  if (!opened) {
    if (!holds_nothing(opened.error())) return unreadable(opened.error());
    return fmt::format("{}: {}", av_error(opened.error()), sound.string());
  }
  const int audio = av_find_best_stream(opened->get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (audio < 0) return fmt::format("no sound was written: {}", sound.string());
  return SoundInput{std::move(*opened), audio};
}

// One AAC-LC packet that decodes to silence with `sound`'s rate and channels: what fills a gap
// in a microphone's sound so that what follows keeps its place. A frame of zeros from the
// encoder, taken after its priming frames. None for other sound, or settings the encoder refuses.
std::optional<std::vector<std::uint8_t>> silent_aac_packet(const AVCodecParameters& sound) {
  // The first five bits of the stream's configuration name its object type: 2 is LC.
  const bool low_complexity = sound.codec_id == AV_CODEC_ID_AAC && sound.extradata_size >= 2 &&
                              (sound.extradata[0] >> 3) == 2;
  const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
  if (!low_complexity || !encoder || sound.sample_rate <= 0) return std::nullopt;
  std::unique_ptr<AVCodecContext, CodecFree> codec(avcodec_alloc_context3(encoder));
  if (!codec) return std::nullopt;
  codec->sample_rate = sound.sample_rate;
  codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  codec->profile = FF_PROFILE_AAC_LOW;
  codec->time_base = AVRational{1, sound.sample_rate};
  if (sound.ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
    if (av_channel_layout_copy(&codec->ch_layout, &sound.ch_layout) < 0) return std::nullopt;
  } else {
    av_channel_layout_default(&codec->ch_layout, sound.ch_layout.nb_channels);
  }
  if (avcodec_open2(codec.get(), encoder, nullptr) < 0 || codec->frame_size != kAacFrame) {
    return std::nullopt;
  }
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  Packet packet(av_packet_alloc());
  if (!frame || !packet) return std::nullopt;
  frame->format = codec->sample_fmt;
  frame->sample_rate = codec->sample_rate;
  frame->nb_samples = codec->frame_size;
  if (av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) < 0 ||
      av_frame_get_buffer(frame.get(), 0) < 0) {
    return std::nullopt;
  }
  av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, frame->ch_layout.nb_channels,
                         codec->sample_fmt);
  // Three frames and the end: the encoder gives its priming packet, then those of the frames.
  std::optional<std::vector<std::uint8_t>> silent;
  for (int sent = 0; sent <= 3; ++sent) {
    frame->pts = static_cast<std::int64_t>(sent) * codec->frame_size;
    if (avcodec_send_frame(codec.get(), sent < 3 ? frame.get() : nullptr) < 0) return std::nullopt;
    for (int received = 0; avcodec_receive_packet(codec.get(), packet.get()) == 0; ++received) {
      if (received == 1) silent.emplace(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  }
  return silent;
}

}  // namespace

std::expected<JoinedRecording, JoinError> join_recording(
    const std::filesystem::path& picture, const std::optional<std::filesystem::path>& sound,
    const std::filesystem::path& output, std::optional<double> sound_until) {
  libav::quiet_libraries();
  auto read_failure = [](int code, const std::filesystem::path& part) {
    return failure(JoinFailure::kUnreadable, fmt::format("{}: {}", av_error(code), part.string()));
  };
  auto no_picture = [&](std::string cause) {
    return failure(JoinFailure::kNoPicture, fmt::format("{}: {}", cause, picture.string()));
  };
  auto picture_input = open_input(picture);
  if (!picture_input) {
    if (!holds_nothing(picture_input.error())) return read_failure(picture_input.error(), picture);
    return no_picture(av_error(picture_input.error()));
  }
  const int video =
      av_find_best_stream(picture_input->get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return no_picture("no pictures were written");
  Track pictures(picture_input->get(), video);
  AVPacket* first = pictures.peek();
  if (pictures.error()) return read_failure(pictures.error(), picture);
  if (!first) return no_picture("no pictures were written");

  JoinedRecording joined;
  // The pictures' first stamp is the joined file's zero, for the sound as well.
  const std::int64_t origin_video =
      std::min(first->dts, first->pts == AV_NOPTS_VALUE ? first->dts : first->pts);
  joined.picture_start = pictures.seconds(origin_video);

  Input sound_input;
  // Declared before the track, which holds a callback into it: it outlives the track.
  std::optional<SoundTimeline> timeline;
  std::optional<Track> sounds;
  if (sound) {
    auto opened = open_sound(*sound);
    if (!opened) return std::unexpected(opened.error());
    if (auto* problem = std::get_if<std::string>(&*opened)) {
      joined.sound_problem = std::move(*problem);
    } else {
      auto& [input, audio] = std::get<SoundInput>(*opened);
      sound_input = std::move(input);
      sounds.emplace(sound_input.get(), audio);
    }
  }

  AVFormatContext* raw = nullptr;
  if (const int r = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr); r < 0) {
    return failure(JoinFailure::kOther, fmt::format("{}: {}", av_error(r), output.string()));
  }
  Output out(raw);
  auto add_stream = [&](const AVStream* from) -> AVStream* {
    AVStream* to = avformat_new_stream(out.get(), nullptr);
    if (!to || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) return nullptr;
    to->codecpar->codec_tag = 0;
    to->time_base = from->time_base;
    return to;
  };
  AVStream* video_out = add_stream(pictures.stream());
  AVStream* audio_out = nullptr;
  if (sounds) {
    // Sound from before the first picture is not part of the recording: without any after it,
    // the file gets no sound track rather than an empty one.
    const std::int64_t origin =
        av_rescale_q(origin_video, pictures.stream()->time_base, sounds->stream()->time_base);
    bool heard = false;
    while (AVPacket* head = sounds->peek()) {
      if (head->dts < origin) {
        (void)sounds->take();
        continue;
      }
      heard = !sound_until || sounds->seconds(head->dts) <= *sound_until;
      break;
    }
    if (sounds->error()) return read_failure(sounds->error(), *sound);
    if (heard) {
      audio_out = add_stream(sounds->stream());
      // The MP4 file does not say how long an AAC packet plays; the muxer warns without it.
      if (audio_out && audio_out->codecpar->codec_id == AV_CODEC_ID_AAC &&
          audio_out->codecpar->frame_size <= 0) {
        audio_out->codecpar->frame_size = kAacFrame;
      }
    } else {
      joined.sound_problem = fmt::format("no sound from the recording's time: {}", sound->string());
      sounds.reset();
    }
  }
  if (!video_out || (sounds && !audio_out)) {
    return failure(JoinFailure::kOther,
                   fmt::format("cannot make the joined file: {}", output.string()));
  }

  // Written beside the output and put in its place once on the disk: a failure leaves the
  // output as it was.
  auto file = libav::DurableOutput::create(output);
  if (!file) {
    const int r = AVERROR(file.error());
    return failure(write_failure(r), fmt::format("{}: {}", av_error(r), output.string()));
  }
  out->pb = (*file)->io();
  out->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Written as the buffer fills, not at every packet: a few large writes instead of one or two
  // a packet.
  out->flush_packets = 0;
  // Ends the write; the partial file goes with it.
  auto discard = [&] {
    out.reset();
    file->reset();
  };
  auto fail = [&](int r) {
    // The file's own error tells best why: the muxer may report a later consequence of it.
    if ((*file)->error() != 0) r = AVERROR((*file)->error());
    discard();
    return failure(write_failure(r), fmt::format("{}: {}", av_error(r), output.string()));
  };
  if (const int r = avformat_write_header(out.get(), nullptr); r < 0) return fail(r);

  const AVRational video_base = pictures.stream()->time_base;
  const AVRational audio_base = sounds ? sounds->stream()->time_base : AVRational{1, 1};
  const std::int64_t origin_audio = sounds ? av_rescale_q(origin_video, video_base, audio_base) : 0;
  // Ticks of one AAC packet in the sound's time base.
  std::int64_t frame_ticks = 0;
  if (sounds) {
    const AVCodecParameters* par = sounds->stream()->codecpar;
    const int frame = par->frame_size > 0 ? par->frame_size : kAacFrame;
    frame_ticks = par->sample_rate > 0
                      ? av_rescale_q(frame, AVRational{1, par->sample_rate}, audio_base)
                      : frame;
    SoundTimeline::Settings settings;
    settings.rate = audio_base.num > 0 ? audio_base.den / audio_base.num : 48'000;
    settings.frame = frame_ticks;
    settings.origin = origin_audio;
    if (sound_until) {
      settings.until = static_cast<std::int64_t>(std::llround(*sound_until / av_q2d(audio_base)));
    }
    timeline.emplace(settings);
    // A part that stood still reads what the server kept for it in a burst, stamped at once:
    // the stamps that follow tell the timeline where that burst began.
    sounds->read_ahead(
        static_cast<std::int64_t>(SoundTimeline::kLookAheadSeconds / av_q2d(audio_base)),
        [&timeline](std::int64_t dts) { timeline->look_ahead(dts); });
  }
  std::optional<std::vector<std::uint8_t>> silence;  // made at the first gap
  bool silence_made = false;
  std::int64_t last_audio_dts = std::numeric_limits<std::int64_t>::min();
  std::int64_t last_video_end = 0;
  double sound_from = std::numeric_limits<double>::infinity();
  double sound_to = 0;

  // Writes one packet of the sound, in the sound's time base, at once: the packets come in time
  // order, so the muxer need not hold any back (it would hold the pictures after the sound's end).
  auto write_sound = [&](AVPacket* packet) {
    packet->pts = packet->dts;
    last_audio_dts = packet->dts;
    av_packet_rescale_ts(packet, audio_base, audio_out->time_base);
    packet->stream_index = audio_out->index;
    packet->pos = -1;
    return av_write_frame(out.get(), packet);
  };
  auto write_silence = [&](std::int64_t before, std::int64_t frames) -> int {
    if (!silence_made) {
      silence = silent_aac_packet(*sounds->stream()->codecpar);
      silence_made = true;
      if (!silence) util::debug_line("no silence could be made for the sound's gaps");
    }
    if (!silence) return 0;
    for (std::int64_t k = 0; k < frames; ++k) {
      const std::int64_t dts = before - (frames - k) * frame_ticks;
      if (dts <= last_audio_dts) continue;
      Packet packet(av_packet_alloc());
      if (!packet) return AVERROR(ENOMEM);
      if (const int r = av_new_packet(packet.get(), static_cast<int>(silence->size())); r < 0) {
        return r;
      }
      std::memcpy(packet->data, silence->data(), silence->size());
      packet->dts = dts;
      packet->duration = frame_ticks;
      packet->flags |= AV_PKT_FLAG_KEY;
      if (const int r = write_sound(packet.get()); r < 0) return r;
    }
    return 0;
  };

  // Packets go out in time order, one from whichever input is behind.
  while (true) {
    AVPacket* next_video = pictures.peek();
    AVPacket* next_audio = sounds ? sounds->peek() : nullptr;
    if (pictures.error() || (sounds && sounds->error())) {
      discard();
      if (pictures.error()) return read_failure(pictures.error(), picture);
      return read_failure(sounds->error(), *sound);
    }
    if (!next_video && !next_audio) break;
    bool take_video = next_video != nullptr;
    if (next_video && next_audio) {
      take_video = av_compare_ts(next_video->dts - origin_video, video_base,
                                 next_audio->dts - origin_audio, audio_base) <= 0;
    }
    if (!take_video) {
      Packet packet = sounds->take();
      // The sound goes where its own stamps place it; what is not part of the recording goes.
      const SoundTimeline::Placement placed = timeline->place(packet->dts, packet->duration);
      if (!placed.keep) continue;
      if (placed.silent_frames > 0) {
        if (const int r = write_silence(placed.dts, placed.silent_frames); r < 0) return fail(r);
      }
      // Each packet after the one before, whatever the file's stamps say.
      packet->dts = std::max(placed.dts, last_audio_dts + 1);
      const double at = sounds->seconds(packet->dts);
      sound_from = std::min(sound_from, at);
      sound_to =
          std::max(sound_to, at + sounds->seconds(std::max<std::int64_t>(packet->duration, 0)));
      if (const int r = write_sound(packet.get()); r < 0) return fail(r);
      continue;
    }
    Packet packet = pictures.take();
    packet->dts -= origin_video;
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= origin_video;
    ++joined.frames;
    last_video_end =
        std::max(last_video_end, (packet->pts == AV_NOPTS_VALUE ? packet->dts : packet->pts) +
                                     std::max<std::int64_t>(packet->duration, 0));
    av_packet_rescale_ts(packet.get(), video_base, video_out->time_base);
    packet->stream_index = video_out->index;
    packet->pos = -1;
    if (const int r = av_write_frame(out.get(), packet.get()); r < 0) return fail(r);
  }
  // The index goes at the end, after the packets: nothing is moved, the file is written once.
  if (const int r = av_write_trailer(out.get()); r < 0) return fail(r);
  if (auto placed = (*file)->place(); !placed) return fail(AVERROR(placed.error()));
  discard();

  joined.seconds = static_cast<double>(last_video_end) * av_q2d(video_base);
  joined.sound = sound_to > 0;
  if (joined.sound) {
    joined.silences = timeline->silences(av_rescale_q(last_video_end, video_base, audio_base));
    joined.sound_from = sound_from;
    joined.sound_to = sound_to;
  } else if (sounds && !joined.sound_problem) {
    joined.sound_problem =
        fmt::format("no sound from after the first picture: {}", sound->string());
  }
  return joined;
}

}  // namespace brimlow::platform
