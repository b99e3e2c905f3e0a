#pragma once
// Requests to the share server: the client of one operation, the fixed headers, the time bound
// every wait honours, and bounded answers turned into ShareErrors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "share/errors.hpp"

namespace brimlow::share {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kRequestTimeLimit{60};
// No more of any answer is kept.
inline constexpr std::size_t kMaxAnswerBytes = 65536;

// The point by which an operation must have ended; every request and every wait stops there.
struct Deadline {
  Clock::time_point end = Clock::time_point::max();

  static Deadline after(Clock::duration span) { return Deadline{Clock::now() + span}; }
  bool passed() const { return Clock::now() >= end; }
  // The time a request may take: 60 s, or less when the deadline is nearer.
  std::chrono::milliseconds request_limit() const;
};

// The host (and the port when the address names one) of a server address; the text itself when
// it is no such address.
std::string server_label(std::string_view address);

// The scheme, host and port of an absolute http(s) URL as "scheme://host[:port]"; nothing when
// the text is no such URL.
std::optional<std::string> url_origin(std::string_view url);

// Outside text made safe as one path segment: every byte but the unreserved ones
// (A-Z a-z 0-9 - . _ ~) percent-encoded, and a segment of only dots encoded whole, so that an id
// can never name another path.
std::string path_segment(std::string_view text);

struct ShareClient {
  std::string base;   // the server address, every URL is base + path
  std::string label;  // server_label(base)
  std::optional<std::string> install_id;
  std::shared_ptr<platform::HttpSession> http;
};

// Fails with code "client" when the HTTP client cannot be made.
std::expected<ShareClient, ShareError> build_share_client(std::string base,
                                                          std::optional<std::string> install_id);

// A prepared request; the caller adds headers and a body before sending it.
struct ShareRequest {
  platform::HttpRequest http;
  void add_header(std::string name, std::string value) {
    http.headers.emplace_back(std::move(name), std::move(value));
  }
};

ShareRequest share_request(const ShareClient& client, std::string method, std::string_view path);

// The answer's body (at most 65,536 bytes) for a 2xx status, or the ShareError.
std::expected<std::string, ShareError> send_share_request(const ShareRequest& request,
                                                          const ShareClient& client,
                                                          std::uint64_t file_size,
                                                          const Deadline& deadline);

// The "Retry-After" value as a number of seconds; nothing when it is no plain decimal number.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

}  // namespace brimlow::share
