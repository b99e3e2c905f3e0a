#pragma once
// A single ffmpeg recording the screen, with or without a microphone, as a user would run it by
// hand: what the benchmarks and the time-coded tests hold the recorder against.

#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.hpp"

namespace brimlow {

// `source`: the PulseAudio source, empty for none. The stamps count from `started` with sound.
inline std::vector<std::string> single_ffmpeg_arguments(
    const std::string& size, const std::string& display, const std::string& source,
    const std::filesystem::path& output, std::chrono::system_clock::time_point started) {
  const bool sound = !source.empty();
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(started.time_since_epoch()).count();
  const std::string offset = fmt::format("-{}.{:06}", us / 1000000, us % 1000000);
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostats", "-y"};
  if (sound) args.insert(args.end(), {"-itsoffset", offset});
  args.insert(args.end(),
              {"-f", "x11grab", "-framerate", "30", "-video_size", size, "-i", display});
  if (sound) {
    args.insert(args.end(),
                {"-itsoffset", offset, "-thread_queue_size", "1024", "-fragment_size", "3840", "-f",
                 "pulse", "-i", source, "-copyts", "-af", "aresample=async=1000,atrim=start=0"});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                           "-pix_fmt", "yuv420p"});
  if (sound) args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
  args.insert(args.end(), {"-flush_packets", "1", "-movflags",
                           sound ? "frag_keyframe+delay_moov+default_base_moof"
                                 : "frag_keyframe+empty_moov+default_base_moof",
                           "-frag_duration", "1000000", output.string()});
  return args;
}

// Runs a plain ffmpeg `length` past `started` and stops it the plain way: interrupted then, and
// waited for. Returns the instant of the interrupt, or why it could not start.
inline std::expected<std::chrono::steady_clock::time_point, std::string> run_until_interrupted(
    const platform::ChildCommand& command, std::chrono::steady_clock::time_point started,
    std::chrono::duration<double> length) {
  auto child = platform::spawn_child(command);
  if (!child) return std::unexpected(child.error());
  std::this_thread::sleep_until(started + length);
  const auto stopped = std::chrono::steady_clock::now();
  (*child)->signal(SIGINT);
  while ((*child)->poll() != platform::ChildState::kExited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return stopped;
}

}  // namespace brimlow
