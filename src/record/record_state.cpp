// The recording state as the rest of the program reads it.
#include "record/record.hpp"

namespace brimlow::record {

bool is_recording(shell::App& app) {
  auto& state = app.state<RecordState>();
  std::lock_guard lock(state.mutex);
  return state.active;
}

}  // namespace brimlow::record
