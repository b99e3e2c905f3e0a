#include "platform/mp4/join.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "platform/mp4/libav_common.hpp"
#include "platform/mp4/sound_timeline.hpp"

namespace brimlow::platform {
namespace {

std::string av_error(int code) { return libav::error_text(code); }

JoinFailure kind_of(int code) {
  if (code == AVERROR(ENOSPC) || code == AVERROR(EDQUOT)) return JoinFailure::kNoSpace;
  return JoinFailure::kOther;
}

std::unexpected<JoinError> failure(JoinFailure kind, std::string text) {
  return std::unexpected(JoinError{kind, std::move(text)});
}

struct InputCloser {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

struct OutputCloser {
  void operator()(AVFormatContext* format) const {
    if (!format) return;
    if (format->pb) avio_closep(&format->pb);
    avformat_free_context(format);
  }
};
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;

std::expected<Input, JoinError> open_input(const std::filesystem::path& path) {
  AVFormatContext* format = nullptr;
  const std::string url = "file:" + path.string();
  if (const int r = avformat_open_input(&format, url.c_str(), nullptr, nullptr); r < 0) {
    // A part that is not there holds nothing; one that cannot be read now may later.
    return failure(r == AVERROR(ENOENT) ? JoinFailure::kNoPicture : JoinFailure::kUnreadable,
                   fmt::format("{}: {}", av_error(r), path.string()));
  }
  // An MP4's header says all a copy needs of each track: its packets are not decoded to find
  // out (which took most of a join's time).
  return Input(format);
}

// One input's packets of one stream, read ahead by one, its stamps moved by `shift` (in the
// stream's time base).
class Track {
 public:
  Track(AVFormatContext* format, int stream) : format_(format), stream_(stream) {}
  AVStream* stream() const { return format_->streams[stream_]; }
  // The next packet of the stream, or none at the end (a cut file ends where it was cut).
  AVPacket* peek() {
    while (!ended_ && !held_) {
      Packet packet(av_packet_alloc());
      if (!packet || av_read_frame(format_, packet.get()) < 0) {
        ended_ = true;
        break;
      }
      if (packet->stream_index != stream_ || packet->dts == AV_NOPTS_VALUE) continue;
      held_ = std::move(packet);
    }
    return held_.get();
  }
  Packet take() { return std::move(held_); }
  double seconds(std::int64_t stamp) const {
    return static_cast<double>(stamp) * av_q2d(stream()->time_base);
  }

 private:
  AVFormatContext* format_;
  int stream_;
  Packet held_;
  bool ended_ = false;
};

}  // namespace

std::expected<JoinedRecording, JoinError> join_recording(
    const std::filesystem::path& picture, const std::optional<std::filesystem::path>& sound,
    const std::filesystem::path& output, std::optional<double> sound_until) {
  libav::quiet_libraries();
  auto picture_input = open_input(picture);
  if (!picture_input) return std::unexpected(picture_input.error());
  const int video =
      av_find_best_stream(picture_input->get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return failure(JoinFailure::kNoPicture, fmt::format("no pictures were written: {}", picture.string()));
  Track pictures(picture_input->get(), video);
  AVPacket* first = pictures.peek();
  if (!first) return failure(JoinFailure::kNoPicture, fmt::format("no pictures were written: {}", picture.string()));

  JoinedRecording joined;
  // The pictures' first stamp is the joined file's zero, for the sound as well.
  const std::int64_t origin_video = std::min(first->dts, first->pts == AV_NOPTS_VALUE ? first->dts : first->pts);
  joined.picture_start = pictures.seconds(origin_video);

  Input sound_input;
  std::optional<Track> sounds;
  if (sound) {
    std::error_code error;
    const auto size = std::filesystem::file_size(*sound, error);
    if (error || size == 0) {
      joined.sound_problem = error ? fmt::format("{}: {}", error.message(), sound->string())
                                   : fmt::format("nothing was written: {}", sound->string());
    } else if (auto opened = open_input(*sound); !opened) {
      joined.sound_problem = opened.error().text;
    } else {
      const int audio =
          av_find_best_stream(opened->get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      if (audio < 0) {
        joined.sound_problem = fmt::format("no sound was written: {}", sound->string());
      } else {
        sound_input = std::move(*opened);
        sounds.emplace(sound_input.get(), audio);
      }
    }
  }

  // Written beside the output and moved over it once complete: a failure leaves it as it was.
  const std::filesystem::path partial =
      output.parent_path() / ("." + output.filename().string() + ".joining");
  AVFormatContext* raw = nullptr;
  if (const int r = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr); r < 0) {
    return failure(kind_of(r), fmt::format("{}: {}", av_error(r), output.string()));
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
    if (heard) {
      audio_out = add_stream(sounds->stream());
    } else {
      joined.sound_problem = fmt::format("no sound from the recording's time: {}", sound->string());
      sounds.reset();
    }
  }
  if (!video_out || (sounds && !audio_out)) {
    return failure(JoinFailure::kOther, fmt::format("cannot make the joined file: {}", output.string()));
  }
  const std::string url = "file:" + partial.string();
  if (const int r = avio_open(&out->pb, url.c_str(), AVIO_FLAG_WRITE); r < 0) {
    return failure(kind_of(r), fmt::format("{}: {}", av_error(r), output.string()));
  }
  auto fail = [&](int r) {
    out.reset();
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return failure(kind_of(r), fmt::format("{}: {}", av_error(r), output.string()));
  };
  if (const int r = avformat_write_header(out.get(), nullptr); r < 0) return fail(r);

  const AVRational video_base = pictures.stream()->time_base;
  const std::int64_t origin_audio =
      sounds ? av_rescale_q(origin_video, video_base, sounds->stream()->time_base) : 0;
  std::optional<SoundTimeline> timeline;
  if (sounds) {
    const AVRational base = sounds->stream()->time_base;
    SoundTimeline::Settings settings;
    settings.rate = base.num > 0 ? base.den / base.num : 48'000;
    settings.frame = sounds->stream()->codecpar->frame_size > 0
                         ? sounds->stream()->codecpar->frame_size
                         : 1'024;
    settings.origin = origin_audio;
    if (sound_until) {
      settings.until = static_cast<std::int64_t>(std::llround(*sound_until / av_q2d(base)));
    }
    timeline.emplace(settings);
  }
  std::int64_t last_video_end = 0;
  double sound_from = std::numeric_limits<double>::infinity();
  double sound_to = 0;
  // Packets go out in time order, one from whichever input is behind.
  while (true) {
    AVPacket* next_video = pictures.peek();
    AVPacket* next_audio = sounds ? sounds->peek() : nullptr;
    if (!next_video && !next_audio) break;
    bool take_video = next_video != nullptr;
    if (next_video && next_audio) {
      take_video = av_compare_ts(next_video->dts - origin_video, video_base,
                                 next_audio->dts - origin_audio, sounds->stream()->time_base) <= 0;
    }
    Track& track = take_video ? pictures : *sounds;
    Packet packet = track.take();
    if (!take_video) {
      // The sound goes where its own stamps place it; what is not part of the recording goes.
      const SoundTimeline::Placement placed = timeline->place(packet->dts, packet->duration);
      if (!placed.keep) continue;
      packet->dts = placed.dts;
      packet->pts = placed.dts;
      const double at = track.seconds(packet->dts);
      sound_from = std::min(sound_from, at);
      sound_to = std::max(sound_to, at + track.seconds(std::max<std::int64_t>(packet->duration, 0)));
    } else {
      packet->dts -= origin_video;
      if (packet->pts != AV_NOPTS_VALUE) packet->pts -= origin_video;
      ++joined.frames;
      last_video_end = std::max(last_video_end,
                                (packet->pts == AV_NOPTS_VALUE ? packet->dts : packet->pts) +
                                    std::max<std::int64_t>(packet->duration, 0));
    }
    AVStream* to = take_video ? video_out : audio_out;
    av_packet_rescale_ts(packet.get(), track.stream()->time_base, to->time_base);
    packet->stream_index = to->index;
    packet->pos = -1;
    if (const int r = av_interleaved_write_frame(out.get(), packet.get()); r < 0) return fail(r);
  }
  if (const int r = av_write_trailer(out.get()); r < 0) return fail(r);
  if (const int r = avio_closep(&out->pb); r < 0) return fail(r);
  out.reset();
  std::error_code error;
  std::filesystem::rename(partial, output, error);
  if (error) {
    const std::error_code renamed = error;
    std::filesystem::remove(partial, error);
    return failure(renamed == std::errc::no_space_on_device ? JoinFailure::kNoSpace
                                                            : JoinFailure::kOther,
                   fmt::format("{}: {}", renamed.message(), output.string()));
  }
  joined.seconds = static_cast<double>(last_video_end) * av_q2d(video_base);
  joined.sound = sound_to > 0;
  if (joined.sound) {
    joined.silences = timeline->silences(
        av_rescale_q(last_video_end, video_base, sounds->stream()->time_base));
    joined.sound_from = sound_from;
    joined.sound_to = sound_to;
  } else if (sounds && !joined.sound_problem) {
    joined.sound_problem = fmt::format("no sound from after the first picture: {}", sound->string());
  }
  return joined;
}

}  // namespace brimlow::platform
