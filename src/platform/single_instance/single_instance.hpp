#pragma once
// One running copy of the program per user. The first start listens on a Unix socket in a private
// runtime folder; a later start hands its arguments and working folder to it and ends.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brimlow::platform {

// What a later start of the program hands over.
struct SecondStart {
  std::vector<std::string> args;  // program path first
  std::string working_dir;
  friend bool operator==(const SecondStart&, const SecondStart&) = default;
};

using SecondStartHandler = std::function<void(SecondStart)>;
// Queues a task for the main thread without waiting (the shell's run_on_main).
using MainThreadPost = std::function<void(std::function<void()>)>;

// Held by the running instance; while it lives, later starts reach `on_second_start`. Its
// end lets go of the instance.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Later starts are heard no more, yet the instance stays held until this object ends (or the
  // process does): a start meanwhile waits for it as for an instance that does not answer,
  // instead of starting beside a program that is still ending.
  virtual void stop_listening() = 0;
};

// This start's arguments reached the running instance: the process should exit with status 0.
struct HandedOver {};

using InstanceClaim = std::variant<std::unique_ptr<InstanceListener>, HandedOver>;

struct InstanceRequest {
  std::string app_id;  // names the runtime folder, e.g. "com.brimlow"
  SecondStart self;    // this start's arguments, handed over when another instance runs
  // Called through `post` for each later start; only peers of this user are heard.
  SecondStartHandler on_second_start;
  MainThreadPost post;
};

// Becomes the running instance, or hands `self` to the one that runs. Two starts at the same
// moment cannot both become the running instance; a socket left by a crashed one is replaced. An
// instance that ends without answering (killed while the start waits) never took `self`: the start
// then becomes the running instance itself. One that lives but does not answer is an error.
std::expected<InstanceClaim, std::string> claim_single_instance(InstanceRequest request);

enum class RunningInstance { kHandedOver, kNone };

// The light part of a start: hands `self` to the running instance when there is one, exactly as
// claim_single_instance does, and otherwise claims nothing (kNone), so the full program can start
// and claim the instance itself.
std::expected<RunningInstance, std::string> hand_over_if_running(std::string_view app_id,
                                                                 const SecondStart& self);

// "$XDG_RUNTIME_DIR/<app_id>", or "/tmp/<app_id>-<uid>" without a usable XDG_RUNTIME_DIR:
// created 0700 when missing; refused when it is a link, not a folder of this user or not of
// mode 0700.
std::expected<std::filesystem::path, std::string> private_runtime_dir(std::string_view app_id);

}  // namespace brimlow::platform
