// Starts the program given on its command line as the recorder starts its parts (a group of its
// own, SIGTERM when this program ends, a watcher that kills after a minute), then waits to be
// killed, as a crash would end it.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/process/child_process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  brimlow::platform::ChildCommand command;
  command.program = argv[1];
  for (int i = 2; i < argc; ++i) command.args.emplace_back(argv[i]);
  command.end_signal = SIGTERM;
  command.end_stall = std::chrono::minutes(1);
  command.end_limit = std::chrono::minutes(1);
  auto child = brimlow::platform::spawn_child(command);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  while (true) ::pause();
}
