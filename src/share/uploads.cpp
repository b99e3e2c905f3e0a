// The roads of a screenshot to the share server: the after-capture action and the pages' Upload
// buttons; and the deletion of a share.

#include <fmt/format.h>

#include "settings/normalize.hpp"
#include "settings/save_folder.hpp"
#include "settings/settings_file.hpp"
#include "share/share.hpp"

namespace brimlow::share {
namespace {

std::expected<nlohmann::ordered_json, ShareError> upload_capture_png(
    shell::AppHandle app, std::vector<std::uint8_t> png, std::optional<util::Anchor> anchor) {
  const settings::Settings snapshot = settings::settings_snapshot(*app);
  UploadRequest request{
      .bytes = std::move(png),
      .file_name = fmt::format("{}_{}.png", snapshot.file_prefix, settings::file_timestamp()),
      .mime = "image/png",
      .kind = ShareKind::kImage,
  };
  auto uploaded = upload_with_time_limit(app, request);
  request.bytes = {};  // the file is not needed while the notice opens
  return finish_upload(*app, uploaded, anchor);
}

}  // namespace

void upload_capture(shell::AppHandle app, std::vector<std::uint8_t> png,
                    std::optional<util::Anchor> anchor) {
  if (upload_capture_png(app, std::move(png), anchor)) {
    (void)app->emit("capture-done", shell::json_string("link"));
  }
}

std::expected<nlohmann::ordered_json, ShareError> upload_png(shell::AppHandle app,
                                                             std::vector<std::uint8_t> png,
                                                             std::optional<util::Anchor> anchor) {
  return upload_capture_png(std::move(app), std::move(png), anchor);
}

std::expected<void, ShareError> delete_share(shell::AppHandle app, const std::string& id) {
  std::optional<SharedLink> entry;
  for (SharedLink& link : load_share_history(*app)) {
    if (link.id == id) {
      entry = std::move(link);
      break;
    }
  }
  // The open notice's link that the history could not keep is deleted with the token held
  // for it; nothing else is known of it.
  if (!entry) entry = unkept_link(*app, id);
  if (!entry) {
    return std::unexpected(
        ShareError{.code = "not_found", .message = "This link is no longer in the list."});
  }
  // The deletion goes where the share lives: the link check proved its origin to be the server
  // that issued it. The install id, one server's credential, goes only to that server.
  const settings::Settings snapshot = settings::settings_snapshot(*app);
  const std::string origin = url_origin(entry->share_url).value_or(snapshot.upload_server);
  std::optional<std::string> install_id;
  if (!snapshot.install_id.empty() && url_origin(snapshot.upload_server) == origin) {
    install_id = snapshot.install_id;
  }
  auto client = build_share_client(origin, install_id);
  if (!client) return std::unexpected(client.error());
  ShareRequest request =
      share_request(*client, "DELETE", fmt::format("/api/media/{}", path_segment(entry->id)));
  request.add_header("Authorization", fmt::format("Bearer {}", entry->delete_token));
  auto sent = send_share_request(request, *client, entry->size, Deadline{});
  if (!sent && sent.error().code != "not_found" && sent.error().code != "session_not_found") {
    return std::unexpected(sent.error());
  }
  forget_unkept_link(*app, id);
  auto changing = lock_history_changes();
  std::vector<SharedLink> links = load_share_history(*app);
  if (std::erase_if(links, [&](const SharedLink& link) { return link.id == id; }) > 0) {
    // The server no longer has the file either way; a failed write is on standard error, and the
    // entry that stays listed goes at its next deletion.
    (void)save_share_history(*app, links);
  }
  return {};
}

}  // namespace brimlow::share
