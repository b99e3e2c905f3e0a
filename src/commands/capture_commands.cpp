// The capture commands: thin wrappers that decode the arguments and hand over to screen capture.

#include <fmt/format.h>

#include "actions/launchers.hpp"
#include "capture/after_capture.hpp"
#include "capture/capture.hpp"
#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/page_image.hpp"

namespace brimlow::commands::handlers {
namespace {

// The size of raw RGBA rows sent to copy_png, as "WIDTHxHEIGHT".
constexpr std::string_view kRgbaHeader = "x-brimlow-rgba";

// A failure goes out through fail (the command's own error status); success resolves with JSON
// null.
void answer_null(shell::Invoke& call, const std::expected<void, std::string>& result) {
  if (!result) return fail(call, result.error());
  call.responder.resolve(nullptr);
}

// The bytes are moved into the raw answer on success.
void answer_raw(shell::Invoke& call, std::expected<shell::SharedBytes, std::string> result) {
  if (!result) return fail(call, result.error());
  call.responder.resolve_raw(std::move(*result));
}

}  // namespace

void start_capture(shell::Invoke& call) {
  // The call is resolved as soon as spawn_capture returns, whatever then becomes of the session.
  actions::spawn_capture(call.window.app(), capture::Preselect::kNone,
                         capture::SessionMode::kScreenshot);
  call.responder.resolve(nullptr);
}

void start_fullscreen_capture(shell::Invoke& call) {
  actions::capture_fullscreen(call.window.app());
  call.responder.resolve(nullptr);
}

// An overlay page may name its session, so that a late cancel never ends a newer session.
void cancel_capture(shell::Invoke& call) {
  const auto* args = std::get_if<nlohmann::json>(&call.body);
  // No arguments, a raw body, no "session" member or a null one all mean an unconditional reset of
  // whatever session is current.
  const bool has_session =
      args && args->is_object() && args->contains("session") && !args->at("session").is_null();
  if (!has_session) {
    capture::reset_capture_session(call.window.app());
    return call.responder.resolve(nullptr);
  }
  const auto& session = args->at("session");
  // A negative or fractional number is refused rather than ending any session.
  if (!session.is_number_unsigned()) {
    return refuse(call, argument_error(call, "session", "expected a whole number from 0 up"));
  }
  // Ends the session only while the session counter still equals this number; the result is
  // dropped, so the page gets null whether or not anything ended.
  capture::reset_capture_session_if(call.window.app(), session.get<std::uint64_t>());
  call.responder.resolve(nullptr);
}

void overlay_info(shell::Invoke& call) {
  auto id = read_u32(call, "monitorId");
  if (!id) return refuse(call, id.error());
  // An unknown monitor is the capture's failure, not a refusal: the id itself was a valid number.
  auto info = capture::overlay_info_json(call.window.app(), *id);
  if (!info) return fail(call, info.error());
  call.responder.resolve_json_text(std::move(*info));
}

void overlay_pixels(shell::Invoke& call) {
  auto id = read_u32(call, "monitorId");
  if (!id) return refuse(call, id.error());
  answer_raw(call, capture::overlay_pixels(call.window.app(), *id));
}

void overlay_ready(shell::Invoke& call) {
  auto id = read_u32(call, "monitorId");
  if (!id) return refuse(call, id.error());
  answer_null(call, capture::overlay_ready(call.window.app(), *id));
}

void begin_annotation(shell::Invoke& call) {
  auto id = read_u32(call, "monitorId");
  if (!id) return refuse(call, id.error());
  answer_null(call, capture::begin_annotation(call.window.app(), *id));
}

void finish_region(shell::Invoke& call) {
  auto value = read_value(call, "region");
  if (!value) return refuse(call, value.error());
  auto region = capture::decode_region(*value);
  // The decoder's own text is wrapped so the refusal names the command and the "region" argument.
  if (!region) return refuse(call, argument_error(call, "region", region.error()));
  // Empty when there was no application handle to give, which is answered as shutting down;
  // otherwise the handle is moved into finish_region.
  auto done = with_app_handle(
      call, [&](shell::AppHandle app) { return capture::finish_region(std::move(app), *region); });
  if (!done) return fail(call, kShuttingDown);
  answer_null(call, *done);
}

void save_png_as(shell::Invoke& call) {
  auto image = take_page_image(call);
  if (!image) return refuse(call, image.error());
  auto saved = with_app_handle(
      call, [&](shell::AppHandle app) -> std::expected<std::optional<std::string>, std::string> {
        auto png = page_png(*app, std::move(*image));
        if (!png) return std::unexpected(png.error());
        return capture::save_png_as(std::move(app), std::move(png->bytes), png->origin);
      });
  if (!saved) return fail(call, kShuttingDown);
  // `saved` nests three outcomes: no handle (checked above), a failed encode or save (here), and
  // an empty path when the dialog was cancelled.
  if (!*saved) return fail(call, saved->error());
  // Null when the user cancelled the dialog.
  const std::optional<std::string>& path = **saved;
  call.responder.resolve(path ? nlohmann::json(*path) : nlohmann::json(nullptr));
}

void edit_png(shell::Invoke& call) {
  auto image = take_page_image(call);
  if (!image) return refuse(call, image.error());
  auto done = with_app_handle(call, [&](shell::AppHandle app) -> std::expected<void, std::string> {
    auto png = page_png(*app, std::move(*image));
    if (!png) return std::unexpected(png.error());
    return capture::edit_png(std::move(app), std::move(png->bytes));
  });
  if (!done) return fail(call, kShuttingDown);
  answer_null(call, *done);
}

void pending_image(shell::Invoke& call) {
  answer_raw(call, capture::pending_image(call.window.app()));
}

void save_png(shell::Invoke& call) {
  auto image = take_page_image(call);
  if (!image) return refuse(call, image.error());
  // The lambda captures nothing, so the same code runs inline below or inside the task with its
  // own moved call.
  auto save = [](shell::Invoke& call, PageImage image) {
    auto png = page_png(call.window.app(), std::move(image));
    if (!png) return fail(call, png.error());
    auto path = capture::save_png(call.window.app(), png->bytes, png->origin);
    if (!path) return fail(call, path.error());
    call.responder.resolve(*path);
  };
  // Without a drawing the page image is encoded and saved right here, on the calling thread.
  if (!image->drawing) return save(call, std::move(*image));
  // Laying a drawing over its region and encoding it is work the event loop must not wait for:
  // a task owns the call from here and answers it.
  shell::App& app = call.window.app();
  // The call is moved into the task, which owns it and answers it; the handler must not use `call`
  // after this line.
  app.spawn_task([save, image = std::move(*image), task_call = std::move(call)]() mutable {
    save(task_call, std::move(image));
  });
}

void check_page_image(shell::Invoke& call) {
  if (auto problem = page_image_refusal(call)) refuse(call, *problem);
}

void check_copy_png(shell::Invoke& call) {
  // Without the RGBA header the call is checked as a page image, like the other image commands.
  if (!call.headers.contains(kRgbaHeader)) return check_page_image(call);
  if (!std::get_if<std::vector<std::uint8_t>>(&call.body)) return refuse(call, kExpectedBinaryBody);
  auto size = parse_image_size(call.headers.find(kRgbaHeader)->second);
  // Only refuses; on success nothing is answered here. The body length is checked only in
  // copy_png.
  if (!size) refuse(call, argument_error(call, kRgbaHeader, size.error()));
}

void copy_png(shell::Invoke& call) {
  // A page may send the pixels instead, their size in "x-brimlow-rgba" as "WIDTHxHEIGHT".
  if (auto it = call.headers.find(kRgbaHeader); it != call.headers.end()) {
    const auto* rgba = std::get_if<std::vector<std::uint8_t>>(&call.body);
    if (!rgba) return refuse(call, kExpectedBinaryBody);
    auto size = parse_image_size(it->second);
    if (!size) return refuse(call, argument_error(call, kRgbaHeader, size.error()));
    // Done in 64 bits: the largest size, 32768 x 32768 x 4, is 4294967296, one past what 32 bits
    // hold.
    if (rgba->size() != std::uint64_t{size->first} * size->second * 4) {
      return refuse(call, argument_error(call, kRgbaHeader,
                                         fmt::format("the body has {} bytes, not {} x {} x 4",
                                                     rgba->size(), size->first, size->second)));
    }
    // Encoding a whole monitor is work the event loop must not wait for: a task owns the call
    // from here and answers it.
    shell::App& app = call.window.app();
    app.spawn_task([size = *size, task_call = std::move(call)]() mutable {
      // The task reads the pixels from its own moved call; the size was copied into the capture.
      const auto& rgba = std::get<std::vector<std::uint8_t>>(task_call.body);
      answer_null(task_call,
                  capture::copy_rgba(task_call.window.app(), rgba, size.first, size.second));
    });
    return;
  }
  auto image = take_page_image(call);
  if (!image) return refuse(call, image.error());
  // Without a drawing the page's body goes to the clipboard copy right away, with no task.
  if (!image->drawing) return answer_null(call, capture::copy_png(call.window.app(), image->body));
  // As above: the drawing is laid over its region and encoded on a task.
  shell::App& app = call.window.app();
  app.spawn_task([image = std::move(*image), task_call = std::move(call)]() mutable {
    // Lays the drawing over its region and encodes it; the PNG bytes are then moved into a shared
    // buffer for copy_png_to_clipboard, together with the region's origin.
    auto png = page_png(task_call.window.app(), std::move(image));
    if (!png) return fail(task_call, png.error());
    answer_null(
        task_call,
        capture::copy_png_to_clipboard(
            task_call.window.app(),
            std::make_shared<const std::vector<std::uint8_t>>(std::move(png->bytes)), png->origin));
  });
}

}  // namespace brimlow::commands::handlers
