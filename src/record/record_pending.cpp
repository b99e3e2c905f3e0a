// Placeholder bodies until screen recording lands: the program reports the action as not
// available instead of failing to build.
#include <string>

#include "record/record.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::record {
namespace {
constexpr const char* kNotYet = "not available yet";
}

// Always fails with "not recording", so every stop or cancel finds nothing to finish.
std::expected<void, std::string> finish_recording(shell::App&, FinishMode) {
  return std::unexpected(std::string("not recording"));
}

// Each worker body below writes one "[record] " diagnostic saying recording is not available yet;
// no recording starts or stops.
void finish_recording_worker(shell::AppHandle, FinishMode) {
  util::write_diagnostic("[record] ", std::string("recording is ") + kNotYet);
}
void record_fullscreen_worker(shell::AppHandle) {
  util::write_diagnostic("[record] ", std::string("recording is ") + kNotYet);
}
void record_region_worker(shell::AppHandle, std::optional<Bar>, RecordRequest) {
  util::write_diagnostic("[record] ", std::string("recording is ") + kNotYet);
}
std::expected<void, std::string> build_recorder_window(shell::App&, double, double, double,
                                                       double) {
  return std::unexpected(std::string("the recording bar is ") + kNotYet);
}
std::string recording_status_json(shell::App&) {
  // A fixed idle status: not recording, zero start time, empty path and no microphone, under the
  // same keys as a live status.
  return R"({"recording":false,"startedMs":0,"path":"","audio":null,"audioIssue":null})";
}
// An empty list: no microphones are offered.
std::string audio_inputs_json() { return "[]"; }

}  // namespace brimlow::record
