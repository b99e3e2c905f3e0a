#pragma once
// HTTP requests with bounded answers: what the share client needs of an HTTP library. Plain HTTP
// and HTTPS only, redirects never followed, server certificates checked against the system's
// certificate store, and no more than `kMaxAnswerBytes` of any answer kept.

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

namespace brimlow::platform {

inline constexpr std::size_t kMaxAnswerBytes = 65536;

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;
  // Sent in this order. A value holding a control character other than tab, or DEL, is refused
  // before anything is sent: the library would pass it on unfiltered.
  std::vector<std::pair<std::string, std::string>> headers;
  // Not copied: it must outlive the call. POST and PUT send it (empty: "Content-Length: 0").
  std::span<const std::uint8_t> body;
};

struct HttpReply {
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;  // the raw "Retry-After" value
  std::string body;                        // at most kMaxAnswerBytes
  // More than kMaxAnswerBytes arrived; `body` holds the first kMaxAnswerBytes.
  bool overflowed = false;
  // The answer declared a length above kMaxAnswerBytes; nothing of the body was read.
  bool declared_too_large = false;
};

struct HttpFailure {
  enum class Kind {
    kTimeout,  // the time limit passed before the answer was whole
    kConnect,  // name resolution, connection or TLS handshake
    kOther,    // broken connection, not HTTP, a request that cannot be formed
  };
  Kind kind = Kind::kOther;
  std::string description;  // one line
};

// One operation's connection: requests sent through the same session may reuse it. Not shared
// between threads.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // Sends the request and reads the answer within `time_limit` (from connecting to the last byte
  // of the body).
  virtual std::expected<HttpReply, HttpFailure> send(const HttpRequest& request,
                                                     std::chrono::milliseconds time_limit) = 0;
};

// A session over libcurl that sends `user_agent` with every request. The library is set up once
// per process (SIGPIPE is ignored from then on). Fails with the library's description.
std::expected<std::unique_ptr<HttpSession>, std::string> make_http_session(
    std::string_view user_agent);

// True when `value` may go into a header: no control character other than tab, no DEL.
bool is_valid_header_value(std::string_view value);

}  // namespace brimlow::platform
