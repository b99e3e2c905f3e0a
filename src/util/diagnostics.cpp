#include "util/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/text.hpp"

namespace brimlow::util {
namespace {

// One locked write per line, so that lines of several threads never mix. A missing or closed
// standard error drops the line: there is nothing to report it to.
void write_line(const std::string& line) {
  ::flockfile(stderr);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  ::funlockfile(stderr);
}

}  // namespace

void write_diagnostic(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line += escape_control(text);
  line += '\n';
  write_line(line);
}

bool debug_enabled() { return std::getenv("BRIMLOW_DEBUG") != nullptr; }

void debug_line(std::string_view text) {
  if (!debug_enabled()) return;
  write_diagnostic("[brimlow] ", text);
}

}  // namespace brimlow::util
