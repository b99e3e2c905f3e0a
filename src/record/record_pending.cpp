// Placeholder bodies until screen recording lands: the program reports the action as not
// available instead of failing to build.
#include <fmt/format.h>

#include "record/record.hpp"

namespace brimlow::record {
namespace {
constexpr const char* kNotYet = "not available yet";
}

bool is_recording(shell::App& app) {
  auto& state = app.state<RecordState>();
  std::lock_guard lock(state.mutex);
  return state.active;
}

std::expected<void, std::string> finish_recording(shell::App&, FinishMode) {
  return std::unexpected(std::string("not recording"));
}

void finish_recording_worker(shell::AppHandle, FinishMode) {
  fmt::print(stderr, "[record] recording is {}\n", kNotYet);
}
void record_fullscreen_worker(shell::AppHandle) {
  fmt::print(stderr, "[record] recording is {}\n", kNotYet);
}
void record_region_worker(shell::AppHandle, std::optional<Bar>, RecordRequest) {
  fmt::print(stderr, "[record] recording is {}\n", kNotYet);
}
std::expected<void, std::string> build_recorder_window(shell::App&, double, double, double,
                                                       double) {
  return std::unexpected(std::string("the recording bar is ") + kNotYet);
}
std::string recording_status_json(shell::App&) {
  return R"({"recording":false,"startedMs":0,"path":"","audio":null,"audioIssue":null})";
}
std::string audio_inputs_json() { return "[]"; }

}  // namespace brimlow::record
