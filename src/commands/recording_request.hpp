#pragma once
// From a region of a captured monitor image to what the recorder is asked to record.

#include "capture/capture.hpp"
#include "record/recording.hpp"

namespace brimlow::commands {

// The region divided by the monitor's scale (at least 0.1; not a number counts as 0.1), without
// rounding: logical pixels relative to the monitor's top-left corner.
record::RecordRequest record_request(const capture::MonitorInfo& monitor,
                                     const capture::Region& region);

}  // namespace brimlow::commands
