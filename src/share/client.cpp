/*
 * Builds, sends and checks the HTTP requests of one share operation. build_share_client makes a
 * ShareClient that holds the server address, its display label, the optional install id and one
 * shared HTTP session. share_request builds each URL from that address and adds the fixed headers.
 * send_share_request sends within the deadline and passes any non-2xx answer to server_error, with
 * the Retry-After wait parsed here. server_label, url_origin and path_segment shape the addresses
 * and ids that go into those requests.
 */
#include "share/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/url/url.hpp"
#include "product.hpp"

namespace brimlow::share {

// With no deadline set (end at its maximum) the full 60 s applies.
std::chrono::milliseconds Deadline::request_limit() const {
  if (end == Clock::time_point::max()) return kRequestTimeLimit;
  // Rounded up so that a fraction of a millisecond left is 1 ms, not 0: 2.3 ms left gives 3 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
  // A passed deadline gives 0, never a negative limit; a far deadline is cut to 60 s.
  return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0),
                                               kRequestTimeLimit);
}

std::string server_label(std::string_view address) {
  const auto url = platform::parse_absolute_url(address);
  if (!url || url->host.empty()) return std::string(address);
  if (url->port) return fmt::format("{}:{}", url->host, *url->port);
  return url->host;
}

std::optional<std::string> url_origin(std::string_view text) {
  const auto url = platform::parse_absolute_url(text);
  // Only http and https addresses with a host have an origin; path, query and user info are left
  // out.
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    return std::nullopt;
  }
  if (url->port) return fmt::format("{}://{}:{}", url->scheme, url->host, *url->port);
  return fmt::format("{}://{}", url->scheme, url->host);
}

std::string path_segment(std::string_view text) {
  // Tested over the whole text, so "." becomes "%2E" and ".." becomes "%2E%2E", while the dot in
  // "a.b" stays; empty text gives an empty segment.
  const bool only_dots = std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
  std::string out;
  for (char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                            (c == '.' && !only_dots);
    if (unreserved) {
      out += c;
    } else {
      // The cast keeps bytes above 0x7F as two hex digits ("%C3"), and each byte of a multi-byte
      // character is encoded on its own; a space becomes "%20".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::expected<ShareClient, ShareError> build_share_client(std::string base,
                                                          std::optional<std::string> install_id) {
  // Redirects are answers (the upload must not land elsewhere); lookups and TLS sessions are
  // shared so that the next upload to a server resumes where the last one left.
  auto http =
      platform::make_http_session(fmt::format("{}/{}", kProductName, kProductVersion),
                                  platform::HttpPolicy{.schemes = platform::Schemes::kHttpAndHttps,
                                                       .max_body = kMaxAnswerBytes,
                                                       .over_cap = platform::OverCap::kKeepFirst,
                                                       .share_caches = true});
  // The session's own message is carried as the error message.
  if (!http) return std::unexpected(ShareError{.code = "client", .message = http.error()});
  // Taken before `base` is moved into the client.
  std::string label = server_label(base);
  return ShareClient{std::move(base), std::move(label), std::move(install_id),
                     std::shared_ptr<platform::HttpSession>(std::move(*http))};
}

ShareRequest share_request(const ShareClient& client, std::string method, std::string_view path) {
  ShareRequest request;
  request.http.method = std::move(method);
  // Base and path are joined with no separator, so the path brings its own leading slash.
  request.http.url = fmt::format("{}{}", client.base, path);
  request.add_header("X-Brimlow-Client",
                     fmt::format("brimlow-desktop/{} ({})", kProductVersion, "linux"));
  request.add_header("Accept", "application/json");
  // The install header is sent only when an id was given.
  if (client.install_id) request.add_header("X-Brimlow-Install", *client.install_id);
  return request;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // One byte outside space, tab and printable ASCII rejects the whole value.
    if (!(byte == ' ' || byte == '\t' || (byte >= 0x21 && byte <= 0x7e))) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // After trimming, one leading '+' is allowed: " +120 " gives 120, while "1.5" or an HTTP date
  // gives nothing.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars reports a number above the uint64 range as an error, so such a value gives nothing
  // rather than a wrapped number.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

std::expected<std::string, ShareError> send_share_request(const ShareRequest& request,
                                                          const ShareClient& client,
                                                          std::uint64_t file_size,
                                                          const Deadline& deadline) {
  auto answer = client.http->send(request.http, deadline.request_limit());
  if (!answer) return std::unexpected(network_error(client.label, answer.error()));
  const bool success = answer->status >= 200 && answer->status <= 299;
  // A 2xx body that was cut at kMaxAnswerBytes, or announced as larger, is refused rather than
  // returned in part; a non-2xx body is passed on even when cut.
  if (success && (answer->declared_too_large || answer->overflowed)) {
    return std::unexpected(invalid_response(
        fmt::format("{} answered with far more data than an upload answer holds.", client.label)));
  }
  if (success) return std::move(answer->body);
  // The header wait is used only when present and a plain number; server_error prefers a wait
  // named in the body.
  const std::optional<std::uint64_t> wait =
      answer->retry_after ? parse_retry_after(*answer->retry_after) : std::nullopt;
  return std::unexpected(server_error(client.label, answer->status, wait, answer->body, file_size));
}

}  // namespace brimlow::share
