#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "commands/handlers.hpp"

namespace brimlow::commands {
namespace {

// Where a command runs: to its end on the event loop before the handler returns, or as a task
// of the async runtime (it waits on the network, a dialog or an encoder).
enum class Runs { kEventLoop, kTask };

struct Command {
  std::string_view name;
  Runs runs;
  void (*body)(shell::Invoke&);
  // Refuses what the headers alone show to be wrong, before the body is read; none for commands
  // whose body is only JSON arguments.
  void (*check)(shell::Invoke&) = nullptr;
};

using Runs::kEventLoop;
using Runs::kTask;
namespace h = handlers;

// In the order of the pages' command list.
constexpr std::array<Command, 51> kCommands{{
    {"debug_log", kEventLoop, h::debug_log},
    {"debug_options", kEventLoop, h::debug_options},
    {"platform_info", kEventLoop, h::platform_info},
    {"request_screen_permission", kEventLoop, h::request_screen_permission},
    {"open_screen_permission_settings", kEventLoop, h::open_screen_permission_settings},
    {"open_mic_permission_settings", kEventLoop, h::open_mic_permission_settings},
    {"audio_inputs", kEventLoop, h::audio_inputs},
    {"start_capture", kEventLoop, h::start_capture},
    {"start_fullscreen_capture", kEventLoop, h::start_fullscreen_capture},
    {"cancel_capture", kEventLoop, h::cancel_capture},
    {"overlay_info", kEventLoop, h::overlay_info},
    {"overlay_pixels", kTask, h::overlay_pixels},
    {"overlay_ready", kEventLoop, h::overlay_ready},
    {"finish_region", kTask, h::finish_region},
    {"begin_annotation", kEventLoop, h::begin_annotation},
    {"save_png_as", kTask, h::save_png_as, h::check_page_image},
    {"edit_png", kTask, h::edit_png, h::check_page_image},
    {"pending_image", kEventLoop, h::pending_image},
    {"save_png", kEventLoop, h::save_png, h::check_page_image},
    {"copy_png", kEventLoop, h::copy_png, h::check_copy_png},
    {"start_record_region", kEventLoop, h::start_record_region},
    {"start_record_fullscreen", kEventLoop, h::start_record_fullscreen},
    {"start_recording", kEventLoop, h::start_recording},
    {"stop_recording", kEventLoop, h::stop_recording},
    {"stop_recording_copy", kEventLoop, h::stop_recording_copy},
    {"stop_recording_upload", kEventLoop, h::stop_recording_upload},
    {"cancel_recording", kEventLoop, h::cancel_recording},
    {"recording_status", kEventLoop, h::recording_status},
    {"get_settings", kEventLoop, h::get_settings},
    {"update_settings", kEventLoop, h::update_settings},
    {"welcome_ready", kEventLoop, h::welcome_ready},
    {"dismiss_welcome", kEventLoop, h::dismiss_welcome},
    {"default_save_dir", kEventLoop, h::default_save_dir},
    {"open_save_dir", kEventLoop, h::open_save_dir},
    {"show_settings", kEventLoop, h::show_settings},
    {"update_status", kEventLoop, h::update_status},
    {"check_for_updates", kTask, h::check_for_updates},
    {"install_update", kEventLoop, h::install_update},
    {"dismiss_update", kEventLoop, h::dismiss_update},
    {"update_ready", kEventLoop, h::update_ready},
    {"upload_png", kTask, h::upload_png, h::check_upload_png},
    {"share_history", kEventLoop, h::share_history},
    {"delete_share", kTask, h::delete_share},
    {"copy_share_link", kEventLoop, h::copy_share_link},
    {"reset_install_id", kEventLoop, h::reset_install_id},
    {"share_notice", kEventLoop, h::share_notice},
    {"share_ready", kEventLoop, h::share_ready},
    {"share_engaged", kEventLoop, h::share_engaged},
    {"dismiss_share", kEventLoop, h::dismiss_share},
    {"fit_share_notice", kEventLoop, h::fit_share_notice},
    {"quit", kEventLoop, h::quit},
}};

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;  // whole name, byte for byte
  }
  return nullptr;
}

}  // namespace

void check_invoke(shell::Invoke& call) {
  const Command* command = find_command(call.command);
  if (!command) {
    return call.responder.reject_message(shell::ErrorStatus::kNotFound,
                                         fmt::format("command {} not found", call.command));
  }
  if (command->check) command->check(call);
}

bool invoke_handler(shell::Invoke& call) {
  const Command* command = find_command(call.command);
  if (!command) return false;
  if (command->runs == kEventLoop) {
    command->body(call);
    return true;
  }
  // The task owns the whole call (body, headers, caller and responder); nobody waits for it. It
  // holds no application handle of its own: the application waits for its running tasks before
  // it goes away, and the last handle must never be dropped on one of its own workers.
  shell::App& app = call.window.app();
  app.spawn_task(
      [body = command->body, task_call = std::move(call)]() mutable { body(task_call); });
  return true;
}

}  // namespace brimlow::commands
