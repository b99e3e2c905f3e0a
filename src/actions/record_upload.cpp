/*
 * Uploads a finished recording to the share server and hands the outcome to the share layer.
 * upload_recording fetches the server's limits and checks the file's size and type against them
 * before reading the whole file into memory. It then sends the file as a video under a time limit.
 * share_recording always takes the pending anchor and passes it to finish_upload, whether the
 * upload succeeded or failed.
 */
#include "actions/record_upload.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "settings/settings_file.hpp"
#include "share/client.hpp"
#include "share/protocol.hpp"
#include "share/share.hpp"

namespace brimlow::actions {
namespace {

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, so the text names the system's reason.
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit but not badbit, so only bad() marks a real read error.
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return bytes;
}

}  // namespace

std::expected<share::SharedLink, share::ShareError> upload_recording(
    shell::AppHandle app, const record::VideoUpload& file) {
  auto limits = share::fetch_upload_limits(*app);
  if (!limits) return std::unexpected(limits.error());
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file.path, error);
  // A size that cannot be looked up is passed to the check as 0.
  const std::string label = share::server_label(settings::settings_snapshot(*app).upload_server);
  // A file the server would refuse is never read.
  if (auto allowed = share::check_upload_allowed(*limits, file.mime, error ? 0 : size, label);
      !allowed) {
    return std::unexpected(allowed.error());
  }
  auto bytes = read_whole_file(file.path);
  if (!bytes) {
    share::ShareError failure;
    // A read failure is reported under the code "io", with the path and the system text.
    failure.code = "io";
    failure.message = fmt::format("cannot read {}: {}", file.path.string(), bytes.error());
    return std::unexpected(failure);
  }
  share::UploadRequest request;
  request.bytes = std::move(*bytes);
  request.file_name = file.file_name;
  request.mime = file.mime;
  request.kind = share::ShareKind::kVideo;
  return share::upload_with_time_limit(app, request);
}

std::optional<std::string> share_recording(shell::AppHandle app, const record::VideoUpload& file) {
  auto uploaded = upload_recording(app, file);
  // The anchor is taken even when the upload failed, so the failure is shown where the bar was.
  const std::optional<util::Anchor> anchor = share::take_pending_anchor(*app);
  (void)share::finish_upload(*app, uploaded, anchor);
  if (!uploaded) return std::nullopt;
  return uploaded->share_url;
}

}  // namespace brimlow::actions
