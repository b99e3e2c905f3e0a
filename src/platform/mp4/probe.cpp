/*
 * Opens a media file through libavformat and reads every packet without decoding any picture. For
 * the best video stream and the best audio stream it keeps the earliest start, the latest end and
 * the count of packets that carry a presentation stamp. The video span gives the length and the
 * frame count, and the audio span tells whether there is sound and how long it lasts. Only opening
 * the file or reading its stream info can fail. A read error partway through ends the loop like
 * the end of the file, so a cut file reports what comes before the cut.
 */
#include "platform/mp4/probe.hpp"

#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <limits>

#include "platform/mp4/libav_common.hpp"

namespace brimlow::platform {
namespace {

using libav::quiet_libraries;
std::string av_error(int code) { return libav::error_text(code); }

// First start and last end of one stream's packets, in seconds.
struct Span {
  // Starts at infinity so the first packet's start always replaces it; `length()` answers 0 for no
  // packets, so the infinity never reaches the result.
  double first = std::numeric_limits<double>::infinity();
  double last = 0;
  std::uint64_t packets = 0;
  double length() const { return packets == 0 ? 0.0 : std::max(0.0, last - first); }
};

}  // namespace

std::expected<VideoContent, std::string> probe_video(const std::filesystem::path& path) {
  // A cut file makes the demuxer complain on standard error; the caller reports what counts.
  quiet_libraries();
  AVFormatContext* format = nullptr;
  // The "file:" prefix makes libavformat read the path as a local file, so a path holding a colon
  // is not taken for another protocol.
  const std::string url = "file:" + path.string();
  if (const int r = avformat_open_input(&format, url.c_str(), nullptr, nullptr); r < 0) {
    return std::unexpected(fmt::format("{}: {}", av_error(r), path.string()));
  }
  if (const int r = avformat_find_stream_info(format, nullptr); r < 0) {
    avformat_close_input(&format);
    return std::unexpected(fmt::format("{}: {}", av_error(r), path.string()));
  }
  // A negative answer (no such stream) never equals a packet's stream index, so that kind's span
  // stays empty and reports zero.
  const int video = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  Span spans[2];
  AVPacket* packet = av_packet_alloc();
  // A failed packet allocation skips reading and yields empty content rather than an error.
  while (packet && av_read_frame(format, packet) >= 0) {
    const int index = packet->stream_index;
    if ((index == video || index == audio) && packet->pts != AV_NOPTS_VALUE) {
      const AVRational base = format->streams[index]->time_base;
      Span& span = spans[index == video ? 0 : 1];
      const double start = static_cast<double>(packet->pts) * av_q2d(base);
      // A negative duration counts as zero, so an end never precedes its start; for example, pts
      // 3000 with duration 1500 in a 1/90000 base spans 0.0333 to 0.05 s.
      const double end = static_cast<double>(packet->pts + std::max<std::int64_t>(packet->duration, 0)) *
                         av_q2d(base);
      span.first = std::min(span.first, start);
      span.last = std::max(span.last, end);
      ++span.packets;
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  VideoContent content;
  content.seconds = spans[0].length();
  content.frames = spans[0].packets;
  content.audio = spans[1].packets > 0;
  content.audio_seconds = spans[1].length();
  return content;
}

}  // namespace brimlow::platform
