#pragma once
// The upload protocol: limits, registration of the installation, init, chunks, complete, and the
// check that the link lies on the server that was asked.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "share/client.hpp"
#include "share/history.hpp"
#include "share/records.hpp"
#include "shell/app.hpp"

namespace brimlow::share {

inline constexpr std::uint64_t kLocalFileLimit = 26'214'400;
inline constexpr std::uint64_t kMinChunkBytes = 262'144;
inline constexpr std::uint64_t kMaxChunkBytes = 16'777'216;
inline constexpr std::uint64_t kMaxChunkRequests = 256;
inline constexpr int kChunkAttempts = 3;
inline constexpr std::chrono::milliseconds kFirstRetryWait{300};

struct UploadRequest {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> file_name;
  std::string mime;
  ShareKind kind = ShareKind::kImage;
};

std::expected<Limits, ShareError> fetch_upload_limits(shell::App& app,
                                                      const Deadline& deadline = {});
std::expected<void, ShareError> check_upload_allowed(const Limits& limits, std::string_view mime,
                                                     std::uint64_t size, std::string_view label);
std::expected<void, ShareError> check_chunk_size(std::string_view label, std::uint64_t chunk_bytes);
// The link and the server address name the same scheme, host and port.
bool link_on_server(std::string_view link, std::string_view server);

// The whole exchange; the new link is already in the history, or carries why it is not
// (`not_kept`). Nothing is sent, waited for or
// recorded past `deadline`.
std::expected<SharedLink, ShareError> upload_to_share_server(shell::AppHandle app,
                                                             const UploadRequest& request,
                                                             const Deadline& deadline);

}  // namespace brimlow::share
