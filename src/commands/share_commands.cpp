// The share commands. upload_png and delete_share fail with a share-error object, every other
// command with a message text.

#include "actions/launchers.hpp"
#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "commands/page_image.hpp"
#include "desktop/popups.hpp"
#include "share/share.hpp"
#include "util/json_text.hpp"

namespace brimlow::commands::handlers {
namespace {

// Sends the share error as JSON text, so the page receives an object with its code and message
// rather than a plain message.
void reject_share_error(shell::Invoke& call, shell::ErrorStatus status,
                        const share::ShareError& error) {
  call.responder.reject_json_text(status, util::json_text(share::share_error_to_json(error)));
}

// The answer for when with_app_handle gets no application handle, that is, while the program
// quits.
const share::ShareError kShuttingDownError{.code = "internal",
                                           .message = std::string(kShuttingDown)};

}  // namespace

// Answers the call only when it refuses it, with 400 and the same invalid_request shape upload_png
// uses, so the page sees one error form whether the check or the body caught the problem.
void check_upload_png(shell::Invoke& call) {
  if (auto problem = page_image_refusal(call)) {
    reject_share_error(call, shell::ErrorStatus::kBadRequest,
                       share::ShareError{.code = "invalid_request", .message = *problem});
  }
}

// upload_png runs as a task, so compositing and the network wait stay off the event loop.
void upload_png(shell::Invoke& call) {
  // The permission to start an upload is asked before the image is taken, and a refusal is
  // reported as an internal error.
  if (auto allowed = actions::may_start(call.window.app(), actions::Work::kUpload); !allowed) {
    return reject_share_error(call, shell::ErrorStatus::kFailed,
                              share::ShareError{.code = "internal", .message = allowed.error()});
  }
  auto image = take_page_image(call);
  if (!image) {
    return reject_share_error(
        call, shell::ErrorStatus::kBadRequest,
        share::ShareError{.code = "invalid_request", .message = image.error()});
  }
  // An anchor that cannot be read or placed is no error: the notice then opens near the tray.
  std::optional<util::Anchor> anchor;
  // anchor_header gives nothing when the header is missing or unreadable; anchor then stays empty.
  if (auto rect = anchor_header(call.headers)) {
    anchor = desktop::anchor_to_screen(call.window, *rect);
  }
  // Everything that needs the application runs inside with_app_handle, which holds a handle for
  // the lambda's length.
  auto uploaded = with_app_handle(
      call, [&](shell::AppHandle app) -> std::expected<nlohmann::ordered_json, share::ShareError> {
        // The composite happens here on the task thread, as page_png requires.
        auto png = page_png(*app, std::move(*image));
        if (!png)
          return std::unexpected(share::ShareError{.code = "internal", .message = png.error()});
        // The handle is moved on to share::upload_png, which keeps it for the rest of the upload.
        return share::upload_png(std::move(app), std::move(png->bytes), anchor);
      });
  // Two layers: an empty outer result means no handle could be had; an error inside is the
  // upload's own share error.
  if (!uploaded) return reject_share_error(call, shell::ErrorStatus::kFailed, kShuttingDownError);
  if (!*uploaded) return reject_share_error(call, shell::ErrorStatus::kFailed, uploaded->error());
  // On success the upload's JSON object is sent back as text.
  call.responder.resolve_json_text(util::json_text(**uploaded));
}

void share_history(shell::Invoke& call) {
  call.responder.resolve_json_text(share::share_history_json(call.window.app()));
}

// Runs as a task; its failures take the same share-error form and the same two layers as
// upload_png.
void delete_share(shell::Invoke& call) {
  auto id = read_text(call, "id");
  if (!id) return refuse(call, id.error());
  auto deleted = with_app_handle(
      call, [&](shell::AppHandle app) { return share::delete_share(std::move(app), *id); });
  if (!deleted) return reject_share_error(call, shell::ErrorStatus::kFailed, kShuttingDownError);
  if (!*deleted) return reject_share_error(call, shell::ErrorStatus::kFailed, deleted->error());
  call.responder.resolve(nullptr);
}

void copy_share_link(shell::Invoke& call) {
  auto id = read_text(call, "id");
  if (!id) return refuse(call, id.error());
  // Unlike upload and delete, a failure here goes out as plain message text through fail.
  auto copied = share::copy_share_link(call.window.app(), *id);
  if (!copied) return fail(call, copied.error());
  call.responder.resolve(nullptr);
}

void share_notice(shell::Invoke& call) {
  call.responder.resolve_json_text(share::share_notice_json(call.window.app()));
}

void share_engaged(shell::Invoke& call) {
  share::share_engaged(call.window.app());
  call.responder.resolve(nullptr);
}

void dismiss_share(shell::Invoke& call) {
  // The held links the notice showed: only those are forgotten.
  auto shown = read_texts(call, "ids");
  if (!shown) return refuse(call, shown.error());
  // Only the ids the page passed are dismissed; any link it did not show is kept.
  share::dismiss_share(call.window.app(), *shown);
  call.responder.resolve(nullptr);
}

void fit_share_notice(shell::Invoke& call) {
  // No screen is this tall: a larger height is a page's mistake, not a notice to make.
  constexpr double kMostHeight = 100000;
  // A height outside 0 to kMostHeight is refused as an argument error.
  auto height = read_number(call, "height", 0, kMostHeight);
  if (!height) return refuse(call, height.error());
  // Sizes one window only: the notice's own page asks for what it needs.
  if (call.window.label() != "share") {
    return call.responder.reject_message(shell::ErrorStatus::kForbidden,
                                         "fit_share_notice: only the share notice's page may ask");
  }
  share::fit_share_notice(call.window.app(), *height);
  call.responder.resolve(nullptr);
}

}  // namespace brimlow::commands::handlers
