#pragma once
// The command bodies behind the dispatch table. Each answers its call through the responder;
// those of asynchronous commands run on a task thread.

#include "shell/app.hpp"

namespace brimlow::commands::handlers {

// Diagnostics and platform.
void debug_log(shell::Invoke& call);
void debug_options(shell::Invoke& call);
void platform_info(shell::Invoke& call);
void request_screen_permission(shell::Invoke& call);
void open_screen_permission_settings(shell::Invoke& call);
void open_mic_permission_settings(shell::Invoke& call);

// Capture.
void start_capture(shell::Invoke& call);
void start_fullscreen_capture(shell::Invoke& call);
void cancel_capture(shell::Invoke& call);
void overlay_info(shell::Invoke& call);
void overlay_pixels(shell::Invoke& call);
void overlay_ready(shell::Invoke& call);
void finish_region(shell::Invoke& call);
void begin_annotation(shell::Invoke& call);
void save_png_as(shell::Invoke& call);
void edit_png(shell::Invoke& call);
void pending_image(shell::Invoke& call);
void save_png(shell::Invoke& call);
void copy_png(shell::Invoke& call);

// Recording.
void audio_inputs(shell::Invoke& call);
void start_record_region(shell::Invoke& call);
void start_record_fullscreen(shell::Invoke& call);
void start_recording(shell::Invoke& call);
void stop_recording(shell::Invoke& call);
void stop_recording_copy(shell::Invoke& call);
void stop_recording_upload(shell::Invoke& call);
void cancel_recording(shell::Invoke& call);
void recording_status(shell::Invoke& call);

// Settings.
void get_settings(shell::Invoke& call);
void update_settings(shell::Invoke& call);
void reset_install_id(shell::Invoke& call);
void default_save_dir(shell::Invoke& call);
void open_save_dir(shell::Invoke& call);

// Windows and quit.
void welcome_ready(shell::Invoke& call);
void dismiss_welcome(shell::Invoke& call);
void show_settings(shell::Invoke& call);
void quit(shell::Invoke& call);

// Updates.
void update_status(shell::Invoke& call);
void check_for_updates(shell::Invoke& call);
void install_update(shell::Invoke& call);
void dismiss_update(shell::Invoke& call);
void update_ready(shell::Invoke& call);

// Sharing.
void upload_png(shell::Invoke& call);
void share_history(shell::Invoke& call);
void delete_share(shell::Invoke& call);
void copy_share_link(shell::Invoke& call);
void share_notice(shell::Invoke& call);
void share_ready(shell::Invoke& call);
void share_engaged(shell::Invoke& call);
void dismiss_share(shell::Invoke& call);
void fit_share_notice(shell::Invoke& call);

// Checks of a call before its body is read (shell::InvokeCheck): from its headers and the kind
// of its body alone, they refuse what the command itself would refuse.
void check_page_image(shell::Invoke& call);  // save_png, save_png_as, edit_png
void check_copy_png(shell::Invoke& call);
void check_upload_png(shell::Invoke& call);

}  // namespace brimlow::commands::handlers
