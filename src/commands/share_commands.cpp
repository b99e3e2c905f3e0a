// The share commands. upload_png and delete_share fail with a share-error object, every other
// command with a message text.

#include "commands/arguments.hpp"
#include "commands/handlers.hpp"
#include "desktop/popups.hpp"
#include "share/share.hpp"

namespace brimlow::commands::handlers {
namespace {

nlohmann::json share_error(std::string_view code, std::string_view message) {
  return nlohmann::json{{"code", code}, {"message", message}};
}

}  // namespace

void upload_png(shell::Invoke& call) {
  auto png = take_raw_body(call);
  if (!png) {
    return call.responder.reject(shell::ErrorStatus::kBadRequest,
                                 share_error("invalid_request", kExpectedBinaryBody));
  }
  // An anchor that cannot be read or placed is no error: the notice then opens near the tray.
  std::optional<util::Anchor> anchor;
  if (auto rect = anchor_header(call.headers)) {
    anchor = desktop::anchor_to_screen(call.window, *rect);
  }
  auto uploaded = with_app_handle(call, [&](shell::AppHandle app) {
    return share::upload_png(std::move(app), std::move(*png), anchor);
  });
  if (!uploaded) {
    return call.responder.reject(shell::ErrorStatus::kFailed,
                                 share_error("internal", kShuttingDown));
  }
  if (!*uploaded) return call.responder.reject(shell::ErrorStatus::kFailed, uploaded->error());
  call.responder.resolve(**uploaded);
}

void share_history(shell::Invoke& call) {
  auto history = share::share_history_json(call.window.app());
  if (!history) return fail(call, history.error());
  call.responder.resolve_json_text(std::move(*history));
}

void delete_share(shell::Invoke& call) {
  auto id = read_text(call, "id");
  if (!id) return refuse(call, id.error());
  auto deleted = with_app_handle(
      call, [&](shell::AppHandle app) { return share::delete_share(std::move(app), *id); });
  if (!deleted) {
    return call.responder.reject(shell::ErrorStatus::kFailed,
                                 share_error("internal", kShuttingDown));
  }
  if (!*deleted) return call.responder.reject(shell::ErrorStatus::kFailed, deleted->error());
  call.responder.resolve(nullptr);
}

void copy_share_link(shell::Invoke& call) {
  auto id = read_text(call, "id");
  if (!id) return refuse(call, id.error());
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
  share::dismiss_share(call.window.app());
  call.responder.resolve(nullptr);
}

}  // namespace brimlow::commands::handlers
