/*
 * Uploads one capture to the configured share server and turns the answer into a history entry.
 * `upload_to_share_server` runs the steps in a fixed order: limits, local checks, registration
 * when no install id is stored, init, every chunk in index order, then complete. Each request
 * shares one `Deadline`. The server limits are cached in `ShareState` under `limits_mutex`, keyed
 * by the server address they came from, so a changed server setting misses the cache and fetches
 * again. A registered install id reaches the settings file through a separate thread, so a slow
 * settings change cannot hold the upload past its bound.
 */
#include "share/protocol.hpp"

#include <fmt/format.h>

#include <future>
#include <thread>

#include "platform/digest/sha256.hpp"
#include "platform/url/url.hpp"
#include "product.hpp"
#include "settings/normalize.hpp"
#include "settings/settings_file.hpp"
#include "share/state.hpp"
#include "util/diagnostics.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace brimlow::share {
namespace {

// `first_chars` cuts the file name sent in the init body to this many characters.
constexpr std::size_t kFileNameChars = 200;

// Wraps a parse failure as an invalid response naming the server and the request, e.g. "register",
// "limits", "init" or "complete".
ShareError unexpected_answer(std::string_view label, std::string_view request,
                             std::string_view description) {
  return invalid_response(
      fmt::format("{} sent an unexpected answer to {}: {}", label, request, description));
}

// Saves the new install id. The save may wait for another settings change; the upload does not
// wait past its deadline for it (the id is still saved when the change ends).
// An id is stored only while `address`, the server that issued it, is still the one configured.
std::expected<void, ShareError> save_install_id(shell::AppHandle app, const std::string& address,
                                                const std::string& id, const Deadline& deadline) {
  // The task sits in a `shared_ptr` and captures by value, so the thread can still run it after
  // this function has returned on a passed deadline.
  auto task = std::make_shared<std::packaged_task<std::expected<void, std::string>()>>(
      [app, address, id]() -> std::expected<void, std::string> {
        auto saved = settings::modify_settings(*app, [&](settings::Settings& record) {
          // When the configured server has changed since registering, the id is dropped, but the
          // save still counts as done.
          if (record.upload_server == address) record.install_id = id;
          return std::expected<void, std::string>{};
        });
        if (!saved) return std::unexpected(saved.error());
        return {};
      });
  auto result = task->get_future();
  // When no thread starts, the task never runs and nothing is saved.
  if (auto started = util::start_thread("a thread", [task] { (*task)(); }); !started) {
    return std::unexpected(
        ShareError{.code = "settings", .message = "cannot save settings: " + started.error()});
  }
  // An unbounded deadline waits with a plain `wait` rather than `wait_until`.
  if (deadline.end == Clock::time_point::max()) {
    result.wait();
  } else if (result.wait_until(deadline.end) != std::future_status::ready) {
    // The thread keeps running, so the id may still be saved later and reused by the next upload,
    // though this upload fails.
    return std::unexpected(ShareError{.code = "network", .message = "the time limit passed"});
  }
  auto saved = result.get();
  if (!saved) return std::unexpected(ShareError{.code = "settings", .message = saved.error()});
  return {};
}

std::expected<std::string, ShareError> register_installation(shell::AppHandle app,
                                                             const ShareClient& client,
                                                             const Deadline& deadline) {
  ShareRequest request = share_request(client, "POST", "/api/app/register");
  request.add_header("Content-Type", "application/json");
  // The platform is fixed; only the product version varies.
  const std::string body =
      fmt::format(R"({{"appVersion":"{}","platform":"linux"}})", kProductVersion);
  request.http.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
  // Registration carries no file, so 0 goes where the upload requests pass the file size.
  auto answer = send_share_request(request, client, 0, deadline);
  if (!answer) return std::unexpected(answer.error());
  auto registered = read_registered(*answer);
  if (!registered)
    return std::unexpected(unexpected_answer(client.label, "register", registered.error()));
  // `check_install_id` gives an empty string for an id it will not accept, and empty is treated as
  // refusal.
  std::string id = settings::check_install_id(registered->install_id);
  if (id.empty()) {
    return std::unexpected(
        invalid_response(fmt::format("{} sent an unusable install id.", client.label)));
  }
  // `client.base` is the address the client was built for, which `save_install_id` compares
  // against the configured server.
  if (auto saved = save_install_id(app, client.base, id, deadline); !saved)
    return std::unexpected(saved.error());
  return id;
}

std::string init_body(const UploadRequest& request) {
  // `ordered_json` keeps insertion order, so the order of these assignments is what keeps the keys
  // alphabetical; a new key must be inserted in its place.
  nlohmann::ordered_json body;  // keys in alphabetical order
  // A capture without a name is sent as JSON null rather than omitted.
  body["filename"] = request.file_name
                         ? nlohmann::ordered_json(first_chars(*request.file_name, kFileNameChars))
                         : nlohmann::ordered_json(nullptr);
  body["kind"] = kind_text(request.kind);
  body["mime"] = request.mime;
  body["sha256"] = platform::sha256_hex(request.bytes);
  body["size"] = request.bytes.size();
  return util::json_text(body);
}

// Only network errors and 5xx statuses are retried; a 4xx or any other code ends the chunk at
// once.
bool may_retry(const ShareError& error) {
  return error.code == "network" || (error.status && *error.status >= 500);
}

std::expected<void, ShareError> send_chunk(const ShareClient& client, const Initiated& session,
                                           std::uint64_t index, std::span<const std::uint8_t> chunk,
                                           std::uint64_t file_size, const Deadline& deadline) {
  ShareRequest request = share_request(
      client, "PUT",
      fmt::format("/api/upload/{}/chunks/{}", path_segment(session.upload_id), index));
  request.add_header("Authorization", fmt::format("Bearer {}", session.upload_token));
  request.add_header("Content-Type", "application/octet-stream");
  request.add_header("Content-Length", fmt::format("{}", chunk.size()));
  request.http.body = chunk;
  // The wait doubles after each failed attempt (W, 2W, 4W, ...) for up to `kChunkAttempts`
  // attempts.
  auto wait = kFirstRetryWait;
  for (int attempt = 1;; ++attempt) {
    auto sent = send_share_request(request, client, file_size, deadline);
    if (sent) return {};
    // The last error is returned when attempts run out, when the error is final, or when the
    // deadline has passed.
    if (attempt == kChunkAttempts || !may_retry(sent.error()) || deadline.passed()) {
      return std::unexpected(sent.error());
    }
    util::write_diagnostic(
        "[share] ", fmt::format("chunk {} attempt {}: {}", index, attempt, sent.error().message));
    // The sleep ends no later than the deadline, and the check that follows returns the last error
    // instead of trying once more past the bound.
    std::this_thread::sleep_until(std::min(Clock::now() + wait, deadline.end));
    if (deadline.passed()) return std::unexpected(sent.error());
    wait *= 2;
  }
}

}  // namespace

// The lock is released while the request runs, so two callers may both fetch; the later store
// replaces the earlier one.
std::expected<Limits, ShareError> fetch_upload_limits(shell::App& app, const Deadline& deadline) {
  const std::string address = settings::settings_snapshot(app).upload_server;
  ShareState& state = app.state<ShareState>();
  {
    std::lock_guard lock(state.limits_mutex);
    // A cached entry counts only when it was fetched from the server configured now.
    if (state.limits && state.limits->first == address) return state.limits->second;
  }
  auto client = build_share_client(address, std::nullopt);
  if (!client) return std::unexpected(client.error());
  auto answer =
      send_share_request(share_request(*client, "GET", "/api/upload/limits"), *client, 0, deadline);
  if (!answer) return std::unexpected(answer.error());
  auto limits = read_limits(*answer);
  if (!limits) return std::unexpected(unexpected_answer(client->label, "limits", limits.error()));
  // A zero maximum or chunk size is refused before anything is cached, so only usable limits are
  // ever stored.
  if (limits->max_file_bytes == 0 || limits->chunk_bytes == 0) {
    return std::unexpected(
        invalid_response(fmt::format("{} reports no upload limits.", client->label)));
  }
  if (auto fits = check_chunk_size(client->label, limits->chunk_bytes); !fits) {
    return std::unexpected(fits.error());
  }
  // `emplace` replaces whatever address and limits pair was cached before.
  std::lock_guard lock(state.limits_mutex);
  state.limits.emplace(address, *limits);
  return *limits;
}

std::expected<void, ShareError> check_upload_allowed(const Limits& limits, std::string_view mime,
                                                     std::uint64_t size, std::string_view label) {
  // A MIME type matches when it equals any accepted entry, ignoring ASCII case.
  const bool accepted =
      std::any_of(limits.accepted_mimes.begin(), limits.accepted_mimes.end(),
                  [&](const std::string& m) { return util::equal_ignoring_ascii_case(m, mime); });
  if (!accepted) {
    return std::unexpected(
        ShareError{.code = "unsupported_type",
                   .message = fmt::format("{} does not accept {} files.", label, mime)});
  }
  // The smaller of the server's maximum and the local limit applies; a server allowing more than
  // `kLocalFileLimit` is held to that limit.
  const std::uint64_t limit = std::min(limits.max_file_bytes, kLocalFileLimit);
  if (size > limit) return std::unexpected(file_too_large_error(size, limit));
  return {};
}

std::expected<void, ShareError> check_chunk_size(std::string_view label,
                                                 std::uint64_t chunk_bytes) {
  // Both bounds are inclusive.
  if (chunk_bytes >= kMinChunkBytes && chunk_bytes <= kMaxChunkBytes) return {};
  return std::unexpected(invalid_response(
      fmt::format("{} asks for chunks of {}; Brimlow only sends chunks between {} and {}.", label,
                  size_text(chunk_bytes), fmt::format("{} KB", 256), fmt::format("{} MB", 16))));
}

// Only scheme, host and port are compared; the link's path may be anything.
bool link_on_server(std::string_view link, std::string_view server) {
  const auto a = platform::parse_absolute_url(link);
  const auto b = platform::parse_absolute_url(server);
  // Default ports are dropped by the parser, so absent equals written-out default.
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

std::expected<SharedLink, ShareError> upload_to_share_server(shell::AppHandle app,
                                                             const UploadRequest& request,
                                                             const Deadline& deadline) {
  const std::string address = settings::settings_snapshot(*app).upload_server;
  auto limits = fetch_upload_limits(*app, deadline);
  if (!limits) return std::unexpected(limits.error());
  const std::string label = server_label(address);
  const std::uint64_t size = request.bytes.size();
  if (auto allowed = check_upload_allowed(*limits, request.mime, size, label); !allowed) {
    return std::unexpected(allowed.error());
  }
  auto client = build_share_client(address, std::nullopt);
  if (!client) return std::unexpected(client.error());

  // The stored id is used when present; an empty one triggers registration first.
  std::string install_id = settings::settings_snapshot(*app).install_id;
  if (install_id.empty()) {
    auto registered = register_installation(app, *client, deadline);
    if (!registered) return std::unexpected(registered.error());
    install_id = std::move(*registered);
  }
  // The id is set after building, since the client is first built with no id for the limits and
  // register requests.
  client->install_id = install_id;

  ShareRequest init = share_request(*client, "POST", "/api/upload/init");
  init.add_header("Content-Type", "application/json");
  const std::string body = init_body(request);
  init.http.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
  auto init_answer = send_share_request(init, *client, size, deadline);
  if (!init_answer) return std::unexpected(init_answer.error());
  auto session = read_initiated(*init_answer);
  if (!session) return std::unexpected(unexpected_answer(label, "init", session.error()));

  // The init answer names its own chunk size, which is checked again rather than trusting the
  // earlier limits.
  if (auto fits = check_chunk_size(label, session->chunk_bytes); !fits) {
    return std::unexpected(fits.error());
  }
  // Rounds up, e.g. 10,485,760 bytes in 4,194,304-byte chunks gives (10,485,760 + 4,194,303) /
  // 4,194,304 = 3. An empty file gives 0, which `planned` raises to 1.
  const std::uint64_t n = (size + session->chunk_bytes - 1) / session->chunk_bytes;
  const std::uint64_t planned = std::max<std::uint64_t>(1, n);
  // The server's chunk count must match this plan exactly, or no chunk is sent.
  if (session->total_chunks != planned) {
    return std::unexpected(invalid_response(fmt::format("{} expects {} chunks, this file makes {}.",
                                                        label, session->total_chunks, planned)));
  }
  if (n > kMaxChunkRequests) {
    return std::unexpected(invalid_response(
        fmt::format("{} would split this capture into {} requests; Brimlow sends at most {}.",
                    label, n, kMaxChunkRequests)));
  }

  const std::span<const std::uint8_t> file(request.bytes);
  // Chunks go one at a time in index order; the first failure ends the upload without asking for
  // completion.
  for (std::uint64_t index = 0; index < planned; ++index) {
    const std::uint64_t start = index * session->chunk_bytes;
    // The last chunk takes the remainder, and for an empty file the single chunk has length 0.
    const std::uint64_t length = std::min<std::uint64_t>(session->chunk_bytes, size - start);
    if (auto sent =
            send_chunk(*client, *session, index, file.subspan(start, length), size, deadline);
        !sent) {
      return std::unexpected(sent.error());
    }
  }

  ShareRequest complete = share_request(
      *client, "POST", fmt::format("/api/upload/{}/complete", path_segment(session->upload_id)));
  complete.add_header("Authorization", fmt::format("Bearer {}", session->upload_token));
  auto complete_answer = send_share_request(complete, *client, size, deadline);
  if (!complete_answer) return std::unexpected(complete_answer.error());
  auto result = read_share_result(*complete_answer);
  if (!result) return std::unexpected(unexpected_answer(label, "complete", result.error()));

  // A link is refused unless it is well formed and on the configured server, so a link elsewhere
  // is neither copied nor stored.
  if (!check_share_link(result->share_url) || !link_on_server(result->share_url, address)) {
    return std::unexpected(invalid_response(fmt::format(
        "{} answered with a link that is not on {}; it was not copied.", label, label)));
  }
  // Past the bound nothing is recorded: the caller reports the upload as given up on.
  if (deadline.passed()) {
    return std::unexpected(ShareError{.code = "network", .message = "the time limit passed"});
  }
  // `created_at` is set locally now; `not_kept` starts empty and is filled only when the history
  // refuses the link.
  SharedLink link{result->id,   result->share_url, result->delete_token, result->expires_at,
                  result->kind, result->mime,      result->size,         unix_now()};
  // The link works whether or not the history keeps it; the notice says which.
  if (auto kept = add_to_share_history(*app, link); !kept) link.not_kept = kept.error();
  return link;
}

}  // namespace brimlow::share
