#include "lib/diagnostics.hpp"

#include <cstdio>
#include <string>

#include "util/text.hpp"

namespace brimlow::lib {

void write_diagnostic(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line += util::escape_control(text);
  line += '\n';
  // One write, so that lines of several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace brimlow::lib
