// The program's command. A start while the program runs only hands its arguments over, so it
// links neither the toolkit nor the web engine, whose loading costs more than the hand-over
// itself; with no instance running it becomes the full program, which claims the instance.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/single_instance/single_instance.hpp"
#include "product.hpp"
#include "util/diagnostics.hpp"
#include "util/end_signals.hpp"
#include "util/os_error.hpp"

namespace {

std::string working_dir() {
  std::error_code error;
  auto dir = std::filesystem::current_path(error);
  return error ? std::string() : dir.string();
}

// The full program, installed beside the command as libexec/<command's name>.
std::filesystem::path full_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path() / "libexec" / self.filename();
}

int fail(std::string_view text) {
  brimlow::util::write_diagnostic("[brimlow] ", fmt::format("cannot start: {}", text));
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using brimlow::platform::RunningInstance;
  // An end signal from now until the full program handles it waits, blocked across the exec,
  // instead of ending the program before it could end as a Quit does. A start that hands over
  // (bounded) ends by itself soon after, its hand-over done.
  sigset_t end_signals;
  sigemptyset(&end_signals);
  for (int number : brimlow::util::kEndSignals) sigaddset(&end_signals, number);
  sigprocmask(SIG_BLOCK, &end_signals, nullptr);
  if (argc < 1) return fail("no program path among the arguments");
  brimlow::platform::SecondStart self{std::vector<std::string>(argv, argv + argc), working_dir()};
  auto running = brimlow::platform::hand_over_if_running(brimlow::kProductIdentifier, self);
  // A start that could neither hand over nor claim says why; its request is not run here either,
  // so it can never run twice.
  if (!running) return fail(running.error());
  if (*running == RunningInstance::kHandedOver) return 0;
  const auto program = full_program();
  if (program.empty()) return fail("the program's own path cannot be read");
  // The same arguments, program path first, as the full program would have had them.
  execv(program.c_str(), argv);
  return fail(fmt::format("{}: {}", program.native(), brimlow::util::os_error_text(errno)));
}
