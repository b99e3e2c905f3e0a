#include "platform/mp4/libav_common.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <string>

#include "util/diagnostics.hpp"

namespace brimlow::platform::libav {
namespace {

// The libraries' lines, warnings and worse, as the program's debug lines. A line may come in
// pieces (one call without its end of line, then the rest): each thread gathers its own.
void to_debug_log(void* object, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING || !util::debug_enabled()) return;
  thread_local std::string pending;
  thread_local int print_prefix = 1;
  char piece[1024];
  av_log_format_line2(object, level, format, args, piece, sizeof piece, &print_prefix);
  pending += piece;
  if (pending.empty() || pending.back() != '\n') return;
  pending.pop_back();
  util::debug_line("libav: " + pending);
  pending.clear();
}

}  // namespace

void quiet_libraries() {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(to_debug_log);
  });
}

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace brimlow::platform::libav
