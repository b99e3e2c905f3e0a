#pragma once
// The recording records under the names the recording area uses.

#include "util/record_request.hpp"

namespace brimlow::record {

using util::AudioInput;
using util::MicChoice;
using util::RecordRequest;
using util::set_mic_issue;

}  // namespace brimlow::record
