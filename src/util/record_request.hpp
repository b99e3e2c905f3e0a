#pragma once
// The records screen recording shares with the built-in recorder (two areas that meet only
// through links injected at start-up): what to record and which microphone. Plain data, no
// behaviour beyond the one choice rule.

#include <optional>
#include <string>
#include <utility>

#include "util/geometry.hpp"

namespace brimlow::util {

// What to record: a monitor and an area in logical pixels relative to its top-left corner.
struct RecordRequest {
  MonitorInfo monitor;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// One microphone. `id` is the sound server's source name, `name` its description.
// JSON form: {"id":…,"name":…,"default":…} in that order.
struct AudioInput {
  std::string id;
  std::string name;
  bool is_default = false;
  friend bool operator==(const AudioInput&, const AudioInput&) = default;
};

// The microphone decision handed to a recorder.
struct MicChoice {
  std::optional<AudioInput> device;  // none: no sound
  std::optional<std::string> issue;  // what to tell the user about the sound
  // true: record the default source (which `device` describes); false: the source `device->id`.
  bool use_default = false;
};

// Turns the choice into "no sound" with `text` as the only issue.
inline void set_mic_issue(MicChoice& choice, std::string text) {
  choice.device.reset();
  choice.use_default = false;
  choice.issue = std::move(text);
}

}  // namespace brimlow::util
