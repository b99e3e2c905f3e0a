#include "platform/mp4/join.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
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

// What a joined file says of itself, in its own metadata, so that the sound can be joined to it
// later by the parts' clock: where its first picture is on that clock, and until when sound
// belongs to the recording (seconds).
constexpr const char* kFirstPictureKey = "com.brimlow.first_picture";
constexpr const char* kSoundUntilKey = "com.brimlow.sound_until";

std::string av_error(int code) { return libav::error_text(code); }

std::unexpected<JoinError> failure(JoinFailure kind, std::string text) {
  return std::unexpected(JoinError{kind, std::move(text)});
}

// libav gives the system's errors as AVERROR(errno), small numbers, and its own (the end of a
// file, data it cannot make sense of) as large tags: those say what a file holds, these that it
// cannot be read now.
std::unexpected<JoinError> read_failure(int code, const std::filesystem::path& part) {
  return failure(JoinFailure::kUnreadable, fmt::format("{}: {}", av_error(code), part.string()));
}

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

// A number of seconds the file's metadata holds under `key`; none when it holds none, or
// something else.
std::optional<double> stored_seconds(const AVFormatContext* format, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(format->metadata, key, nullptr, 0);
  if (!entry || !entry->value) return std::nullopt;
  const char* end = entry->value + std::strlen(entry->value);
  double value = 0;
  const auto [stop, error] = std::from_chars(entry->value, end, value);
  if (error != std::errc{} || stop != end || !std::isfinite(value)) {
    util::debug_line(fmt::format("a joined file's {} is not a time: {}", key, entry->value));
    return std::nullopt;
  }
  return value;
}

// The picture part, or a file joined before from one (which says where it is on the parts'
// clock), with its first picture read.
struct PictureInput {
  Input input;
  std::unique_ptr<Track> track;
  AVRational base{1, 1};
  std::int64_t origin = 0;            // the first picture's stamp: the joined file's zero
  double shift = 0;                   // where the file's zero is on the parts' clock (seconds)
  double clock = 0;                   // where its first picture is on the parts' clock (seconds)
  std::optional<double> sound_until;  // as a file joined before says
};

std::expected<PictureInput, JoinError> open_pictures(const std::filesystem::path& picture) {
  auto no_picture = [&](std::string cause) {
    return failure(JoinFailure::kNoPicture, fmt::format("{}: {}", cause, picture.string()));
  };
  auto opened = open_input(picture);
  if (!opened) {
    if (!holds_nothing(opened.error())) return read_failure(opened.error(), picture);
    return no_picture(av_error(opened.error()));
  }
  const int video = av_find_best_stream(opened->get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video < 0) return no_picture("no pictures were written");
  PictureInput in;
  in.input = std::move(*opened);
  in.track = std::make_unique<Track>(in.input.get(), video);
  in.base = in.track->stream()->time_base;
  const AVPacket* first = in.track->peek();
  if (in.track->error()) return read_failure(in.track->error(), picture);
  if (!first) return no_picture("no pictures were written");
  in.origin = std::min(first->dts, first->pts == AV_NOPTS_VALUE ? first->dts : first->pts);
  in.shift = stored_seconds(in.input.get(), kFirstPictureKey).value_or(0);
  in.clock = in.shift + in.track->seconds(in.origin);
  in.sound_until = stored_seconds(in.input.get(), kSoundUntilKey);
  return in;
}

// The sound to join, placed on the joined file's time by its own stamps: from the first picture
// on, its gaps filled with silence, up to the recording's end.
struct SoundSide {
  Input input;  // before what reads it
  AVRational base{1, 1};
  std::int64_t origin = 0;                // the first picture, in the sound's time base
  std::int64_t frame_ticks = 0;           // one AAC packet, in the sound's time base
  std::optional<SoundTimeline> timeline;  // before the track, which holds a callback into it
  std::unique_ptr<Track> track;
};

// The sound of `sound` that belongs with the pictures; or why there is none.
std::expected<std::variant<std::unique_ptr<SoundSide>, std::string>, JoinError> plan_sound(
    const std::filesystem::path& sound, const PictureInput& pictures, std::optional<double> until) {
  auto opened = open_sound(sound);
  if (!opened) return std::unexpected(opened.error());
  if (auto* problem = std::get_if<std::string>(&*opened)) return std::move(*problem);
  auto side = std::make_unique<SoundSide>();
  auto& [input, audio] = std::get<SoundInput>(*opened);
  side->input = std::move(input);
  side->track = std::make_unique<Track>(side->input.get(), audio);
  side->base = side->track->stream()->time_base;
  side->origin = av_rescale_q(pictures.origin, pictures.base, side->base) +
                 std::llround(pictures.shift / av_q2d(side->base));
  // Sound from before the first picture is not part of the recording: without any after it,
  // the file gets no sound track rather than an empty one.
  bool heard = false;
  while (const AVPacket* head = side->track->peek()) {
    if (head->dts < side->origin) {
      (void)side->track->take();
      continue;
    }
    heard = !until || side->track->seconds(head->dts) <= *until;
    break;
  }
  if (side->track->error()) return read_failure(side->track->error(), sound);
  if (!heard) return fmt::format("no sound from the recording's time: {}", sound.string());

  const AVCodecParameters* par = side->track->stream()->codecpar;
  const int frame = par->frame_size > 0 ? par->frame_size : kAacFrame;
  side->frame_ticks = par->sample_rate > 0
                          ? av_rescale_q(frame, AVRational{1, par->sample_rate}, side->base)
                          : frame;
  SoundTimeline::Settings settings;
  settings.rate = side->base.num > 0 ? side->base.den / side->base.num : 48'000;
  settings.frame = side->frame_ticks;
  settings.origin = side->origin;
  if (until) settings.until = static_cast<std::int64_t>(std::llround(*until / av_q2d(side->base)));
  side->timeline.emplace(settings);
  // A part that stood still reads what the server kept for it in a burst, stamped at once:
  // the stamps that follow tell the timeline where that burst began.
  SoundTimeline* timeline = &*side->timeline;
  side->track->read_ahead(
      static_cast<std::int64_t>(SoundTimeline::kLookAheadSeconds / av_q2d(side->base)),
      [timeline](std::int64_t dts) { timeline->look_ahead(dts); });
  return side;
}

// The joined file being written: beside the output, put in its place once on the disk.
struct OutputFile {
  std::unique_ptr<libav::DurableOutput> file;  // outlives the muxer, which writes into it
  Output format;
  AVStream* video = nullptr;
  AVStream* audio = nullptr;
};

// A write of the joined file failed with `r`: the file's own error tells best why (the muxer may
// report a later consequence of it).
std::unexpected<JoinError> write_failed(const OutputFile& out, int r,
                                        const std::filesystem::path& output) {
  if (out.file && out.file->error() != 0) r = AVERROR(out.file->error());
  return failure(write_failure(r), fmt::format("{}: {}", av_error(r), output.string()));
}

std::expected<OutputFile, JoinError> open_output(const std::filesystem::path& output,
                                                 const PictureInput& pictures,
                                                 const SoundSide* sounds,
                                                 std::optional<double> until) {
  OutputFile out;
  AVFormatContext* raw = nullptr;
  if (const int r = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr); r < 0) {
    return write_failed(out, r, output);
  }
  out.format.reset(raw);
  auto add_stream = [&](const AVStream* from) -> AVStream* {
    AVStream* to = avformat_new_stream(raw, nullptr);
    if (!to || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) return nullptr;
    to->codecpar->codec_tag = 0;
    to->time_base = from->time_base;
    return to;
  };
  out.video = add_stream(pictures.track->stream());
  if (sounds) {
    out.audio = add_stream(sounds->track->stream());
    // The MP4 file does not say how long an AAC packet plays; the muxer warns without it.
    if (out.audio && out.audio->codecpar->codec_id == AV_CODEC_ID_AAC &&
        out.audio->codecpar->frame_size <= 0) {
      out.audio->codecpar->frame_size = kAacFrame;
    }
  }
  if (!out.video || (sounds && !out.audio)) {
    return failure(JoinFailure::kOther,
                   fmt::format("cannot make the joined file: {}", output.string()));
  }
  // Kept under keys of their own (an MP4's usual tags have no place for them).
  av_dict_set(&raw->metadata, kFirstPictureKey, fmt::format("{:.6f}", pictures.clock).c_str(), 0);
  if (until) av_dict_set(&raw->metadata, kSoundUntilKey, fmt::format("{:.6f}", *until).c_str(), 0);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "use_metadata_tags", 0);

  auto file = libav::DurableOutput::create(output);
  if (!file) {
    av_dict_free(&options);
    return write_failed(out, AVERROR(file.error()), output);
  }
  out.file = std::move(*file);
  raw->pb = out.file->io();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // Written as the buffer fills, not at every packet: a few large writes instead of one or two
  // a packet.
  raw->flush_packets = 0;
  const int r = avformat_write_header(raw, &options);
  av_dict_free(&options);
  if (r < 0) return write_failed(out, r, output);
  return out;
}

// Copies the packets of both inputs into the output, in time order; keeps what the summary
// tells of them.
class PacketCopy {
 public:
  PacketCopy(PictureInput& pictures, SoundSide* sounds, OutputFile& out)
      : pictures_(pictures), sounds_(sounds), out_(out) {}

  enum class Side : std::uint8_t { kOutput, kPictures, kSound };
  struct Stopped {
    Side side;  // the output that could not be written, or the input that could not be read
    int code;   // libav's error
  };
  std::expected<void, Stopped> run() {
    Track& video = *pictures_.track;
    while (true) {
      AVPacket* next_video = video.peek();
      AVPacket* next_audio = sounds_ ? sounds_->track->peek() : nullptr;
      if (video.error()) return std::unexpected(Stopped{Side::kPictures, video.error()});
      if (sounds_ && sounds_->track->error()) {
        return std::unexpected(Stopped{Side::kSound, sounds_->track->error()});
      }
      if (!next_video && !next_audio) return {};
      bool take_video = next_video != nullptr;
      if (next_video && next_audio) {
        take_video = av_compare_ts(next_video->dts - pictures_.origin, pictures_.base,
                                   next_audio->dts - sounds_->origin, sounds_->base) <= 0;
      }
      const int r = take_video ? write_picture(video.take()) : write_sound(sounds_->track->take());
      if (r < 0) return std::unexpected(Stopped{Side::kOutput, r});
    }
  }

  std::uint64_t frames = 0;
  std::int64_t last_video_end = 0;  // in the pictures' time base, from the first picture
  double sound_from = std::numeric_limits<double>::infinity();
  double sound_to = 0;

 private:
  int write_picture(Packet packet) {
    packet->dts -= pictures_.origin;
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= pictures_.origin;
    ++frames;
    last_video_end =
        std::max(last_video_end, (packet->pts == AV_NOPTS_VALUE ? packet->dts : packet->pts) +
                                     std::max<std::int64_t>(packet->duration, 0));
    av_packet_rescale_ts(packet.get(), pictures_.base, out_.video->time_base);
    packet->stream_index = out_.video->index;
    packet->pos = -1;
    return av_write_frame(out_.format.get(), packet.get());
  }

  // The sound goes where its own stamps place it; what is not part of the recording goes.
  int write_sound(Packet packet) {
    const SoundTimeline::Placement placed = sounds_->timeline->place(packet->dts, packet->duration);
    if (!placed.keep) return 0;
    if (placed.silent_frames > 0) {
      if (const int r = write_silence(placed.dts, placed.silent_frames); r < 0) return r;
    }
    // Each packet after the one before, whatever the file's stamps say.
    packet->dts = std::max(placed.dts, last_audio_dts_ + 1);
    const double at = sounds_->track->seconds(packet->dts);
    sound_from = std::min(sound_from, at);
    sound_to = std::max(sound_to,
                        at + sounds_->track->seconds(std::max<std::int64_t>(packet->duration, 0)));
    return write_audio(packet.get());
  }

  // Writes one packet of the sound, in the sound's time base, at once: the packets come in time
  // order, so the muxer need not hold any back (it would hold the pictures after the sound's end).
  int write_audio(AVPacket* packet) {
    packet->pts = packet->dts;
    last_audio_dts_ = packet->dts;
    av_packet_rescale_ts(packet, sounds_->base, out_.audio->time_base);
    packet->stream_index = out_.audio->index;
    packet->pos = -1;
    return av_write_frame(out_.format.get(), packet);
  }

  // `frames` packets of silence that end at `before`, made at the first gap.
  int write_silence(std::int64_t before, std::int64_t frames) {
    if (!silence_made_) {
      silence_ = silent_aac_packet(*sounds_->track->stream()->codecpar).value_or(Bytes{});
      silence_made_ = true;
      if (silence_.empty()) util::debug_line("no silence could be made for the sound's gaps");
    }
    if (silence_.empty()) return 0;
    for (std::int64_t k = 0; k < frames; ++k) {
      const std::int64_t dts = before - (frames - k) * sounds_->frame_ticks;
      if (dts <= last_audio_dts_) continue;
      Packet packet(av_packet_alloc());
      if (!packet) return AVERROR(ENOMEM);
      if (const int r = av_new_packet(packet.get(), static_cast<int>(silence_.size())); r < 0) {
        return r;
      }
      std::memcpy(packet->data, silence_.data(), silence_.size());
      packet->dts = dts;
      packet->duration = sounds_->frame_ticks;
      packet->flags |= AV_PKT_FLAG_KEY;
      if (const int r = write_audio(packet.get()); r < 0) return r;
    }
    return 0;
  }

  PictureInput& pictures_;
  SoundSide* sounds_;
  OutputFile& out_;
  using Bytes = std::vector<std::uint8_t>;
  Bytes silence_;  // none when it cannot be made
  bool silence_made_ = false;
  std::int64_t last_audio_dts_ = std::numeric_limits<std::int64_t>::min();
};

// Ends the file and puts it in place of the output. A folder that could not be flushed after
// the rename is said in the answer: the file is in place.
std::expected<std::optional<std::string>, JoinError> place_output(
    OutputFile& out, const std::filesystem::path& output) {
  // The index goes at the end, after the packets: nothing is moved, the file is written once.
  if (const int r = av_write_trailer(out.format.get()); r < 0) return write_failed(out, r, output);
  const auto placed = out.file->place();
  if (!placed) return write_failed(out, AVERROR(placed.error()), output);
  if (placed->folder_error == 0) return std::nullopt;
  return fmt::format("the folder {} could not be flushed to the disk ({})",
                     output.parent_path().string(), av_error(AVERROR(placed->folder_error)));
}

}  // namespace

std::expected<JoinedRecording, JoinError> join_recording(
    const std::filesystem::path& picture, const std::optional<std::filesystem::path>& sound,
    const std::filesystem::path& output, std::optional<double> sound_until) {
  libav::quiet_libraries();
  auto pictures = open_pictures(picture);
  if (!pictures) return std::unexpected(pictures.error());
  // A file joined before without its sound says where the recording ended.
  const std::optional<double> until = sound_until ? sound_until : pictures->sound_until;

  JoinedRecording joined;
  joined.picture_start = pictures->clock;
  std::unique_ptr<SoundSide> sounds;
  if (sound) {
    auto planned = plan_sound(*sound, *pictures, until);
    if (!planned) return std::unexpected(planned.error());
    if (auto* problem = std::get_if<std::string>(&*planned)) {
      joined.sound_problem = std::move(*problem);
    } else {
      sounds = std::move(std::get<std::unique_ptr<SoundSide>>(*planned));
    }
  }

  auto out = open_output(output, *pictures, sounds.get(), until);
  if (!out) return std::unexpected(out.error());
  PacketCopy copy(*pictures, sounds.get(), *out);
  if (auto copied = copy.run(); !copied) {
    const auto [side, r] = copied.error();
    if (side == PacketCopy::Side::kPictures) return read_failure(r, picture);
    if (side == PacketCopy::Side::kSound) return read_failure(r, *sound);
    return write_failed(*out, r, output);
  }
  auto placed = place_output(*out, output);
  if (!placed) return std::unexpected(placed.error());
  joined.not_durable = std::move(*placed);

  const AVRational video_base = pictures->base;
  joined.frames = copy.frames;
  joined.seconds = static_cast<double>(copy.last_video_end) * av_q2d(video_base);
  joined.sound = copy.sound_to > 0;
  if (joined.sound) {
    joined.silences =
        sounds->timeline->silences(av_rescale_q(copy.last_video_end, video_base, sounds->base));
    joined.sound_from = copy.sound_from;
    joined.sound_to = copy.sound_to;
  } else if (sounds && !joined.sound_problem) {
    joined.sound_problem =
        fmt::format("no sound from after the first picture: {}", sound->string());
  }
  return joined;
}

void remove_join_leftovers(const std::filesystem::path& output) {
  libav::DurableOutput::remove_leftovers(output);
}

}  // namespace brimlow::platform
