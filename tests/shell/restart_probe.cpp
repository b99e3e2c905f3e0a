// Started by restart_test: restarts itself once from a pool thread, with the arguments it was
// given less "--capture", then reports the arguments it was started with again.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/desktop_app.hpp"

int main(int argc, char** argv) {
  auto app = brimlow::shell::make_desktop_app();
  if (!app) return 3;
  if (!(*app)->build({})) return 4;
  const bool again = std::getenv("BRIMLOW_PROBE_RESTARTED") != nullptr;
  (*app)->set_setup(
      [again, argc, argv](brimlow::shell::App& a) -> std::expected<void, std::string> {
        if (!again) {
          setenv("BRIMLOW_PROBE_RESTARTED", "1", 1);
          std::vector<std::string> kept;
          for (int i = 0; i < argc; ++i) {
            if (i == 0 || std::string(argv[i]) != "--capture") kept.emplace_back(argv[i]);
          }
          a.set_restart_arguments(std::move(kept));
          a.spawn_task([&a] { a.restart(); });
        } else {
          std::string args;
          for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "|";
          std::printf("restarted with %s\n", args.c_str());
          std::fflush(stdout);
          a.exit(7);
        }
        return {};
      });
  return (*app)->run();
}
