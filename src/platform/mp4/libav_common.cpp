#include "platform/mp4/libav_common.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cstdlib>
#include <mutex>

namespace brimlow::platform::libav {

void quiet_libraries() {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    av_log_set_level(std::getenv("BRIMLOW_DEBUG") ? AV_LOG_WARNING : AV_LOG_QUIET);
  });
}

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace brimlow::platform::libav
