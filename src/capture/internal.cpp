#include "capture/internal.hpp"

#include <cstdio>

#include "util/text.hpp"

namespace brimlow::capture::detail {

std::string format_duration(std::chrono::steady_clock::duration elapsed) {
  const double ns =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  if (ns < 1e3) return fmt::format("{}ns", ns);
  if (ns < 1e6) return fmt::format("{:.1f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.1f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

void report_capture_error(shell::App& app, std::string_view text) {
  // The text may carry a monitor name or a path: the writer keeps it on one line.
  util::write_diagnostic("[capture] ", text);
  (void)app.emit("capture-error", shell::json_string(text));
}

void emit_capture_done(shell::App& app, std::string_view text) {
  (void)app.emit("capture-done", shell::json_string(text));
}

}  // namespace brimlow::capture::detail
