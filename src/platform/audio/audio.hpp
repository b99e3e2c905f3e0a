#pragma once
// Microphones of the sound server: the list, and recording one as 48 kHz stereo 16-bit PCM.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimlow::platform {

// One capture source of the sound server that is not the monitor of an output.
struct MicrophoneSource {
  std::string name;         // the server's source name, stable while the device is present
  std::string description;  // for people; may be empty
  bool is_default = false;  // the server's default source
};

// The microphones in the server's order. Errors: "cannot list audio devices: {}" (no server),
// "cannot list microphones: {}".
std::expected<std::vector<MicrophoneSource>, std::string> list_microphones();

// A microphone being recorded. Destroying it stops the recording.
class Microphone {
 public:
  virtual ~Microphone() = default;
  // The PCM captured since the last call (frames of 4 bytes: left, right, 16-bit little-endian,
  // 48,000 a second); holes the server reports come as silence. Error: "the microphone stopped:
  // {}".
  virtual std::expected<std::vector<std::uint8_t>, std::string> drain() = 0;
  // How long ago the newest frame of the last drain was captured, as the server reports it
  // (negative for a source that hands out sound ahead of time); zero when it cannot tell.
  virtual std::chrono::nanoseconds latency() const { return std::chrono::nanoseconds(0); }
};

// Starts recording the source named `source`, or the server's default source. Connecting and
// starting each wait at most about 5 s. Errors: "cannot list audio devices: {}" (no server),
// "no microphone: {}", "cannot open the microphone: {}", "cannot start the microphone: {}".
std::expected<std::unique_ptr<Microphone>, std::string> open_microphone(
    const std::optional<std::string>& source);

}  // namespace brimlow::platform
