#pragma once
// HTTP requests over libcurl with a policy per caller: the schemes spoken, whether redirects are
// followed and where they may lead, how much of an answer is kept, and whether name lookups and
// TLS sessions are shared across the process. Server certificates are always checked against the
// system's certificate store.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlow::platform {

enum class Schemes { kHttpsOnly, kHttpAndHttps };

// What becomes of an answer whose body is longer than the cap.
enum class OverCap {
  kKeepFirst,  // the reply keeps the first `max_body` bytes and says so
  kFail,       // the request fails with HttpFailure::Kind::kTooLarge
};

struct HttpPolicy {
  Schemes schemes = Schemes::kHttpsOnly;
  // 0: a redirect is an answer like any other. Otherwise up to this many hops are followed, each
  // to `redirect_schemes` only; the time limit spans the whole chain.
  long max_redirects = 0;
  Schemes redirect_schemes = Schemes::kHttpsOnly;
  // An answer (a redirect's own included) that declares a longer body ends before its body.
  std::uint64_t max_body = 65536;
  OverCap over_cap = OverCap::kKeepFirst;
  // Name lookups and TLS sessions shared with every other session that shares them, so that the
  // next request to a server resumes where the last one left.
  bool share_caches = false;
  // Bytes libcurl reads at once (0: its default); large bodies then arrive in fewer pieces.
  long receive_buffer = 0;
  // An exchange that moves fewer than `stall_bytes_per_second` bytes a second, on average over
  // `stall_time`, ends as HttpFailure::Kind::kStalled (0: never), however long the time limit.
  long stall_bytes_per_second = 0;
  std::chrono::seconds stall_time{0};
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string url;
  // Sent in this order. A name that is empty or holds a colon or a control character, and a value
  // holding a control character other than tab, or DEL, are refused before anything is sent: the
  // library would pass them on unfiltered.
  std::vector<std::pair<std::string, std::string>> headers;
  // Not copied: it must outlive the call. POST and PUT send it (empty: "Content-Length: 0").
  std::span<const std::uint8_t> body;
  // Called once when the final answer's body begins (or when it ends, for an empty body), with
  // its status and declared length. Answering false ends the request there; the reply says
  // `declined`.
  std::function<bool(std::uint16_t status, std::optional<std::uint64_t> content_length)> on_head;
  // Gets each piece of the body; without it the body is kept in `HttpReply::body`.
  std::function<void(std::span<const std::uint8_t> chunk)> on_chunk;
};

struct HttpReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;  // as declared
  std::optional<std::string> retry_after;       // the raw "Retry-After" value
  std::string body;                             // at most `max_body` bytes
  // OverCap::kKeepFirst only: more than `max_body` arrived and `body` holds the first of it, or
  // the answer declared more and nothing of the body was read.
  bool overflowed = false;
  bool declared_too_large = false;
  bool declined = false;  // on_head answered false
};

struct HttpFailure {
  enum class Kind {
    kTimeout,           // the time limit passed before the answer was whole
    kStalled,           // the exchange went slower than the policy's least speed
    kConnect,           // name resolution, connection or TLS handshake
    kCertificate,       // the server's certificate is not trusted
    kTooManyRedirects,  // more hops than the policy follows
    kScheme,            // a scheme not allowed, in the address or in a redirect
    kTooLarge,          // OverCap::kFail and a body longer than the cap
    kMalformed,         // a request that cannot be formed: a header, the address
    kNotHttp,           // the server's answer is not HTTP (an HTTP/0.9 reply, a garbled head)
    kOther,             // a broken connection, an answer cut short
  };
  // Where the exchange stood.
  enum class Stage {
    kRequest,   // no answer yet
    kRedirect,  // too many hops, or a hop that may not be followed
    kBody,      // the final answer's body had begun
  };
  Kind kind = Kind::kOther;
  Stage stage = Stage::kRequest;
  std::string description;  // one line in the program's words, fit for a user's notice
  std::string detail;       // the library's words, for the debug trace; may be empty
};

// One caller's connection: requests sent through the same session may reuse it. Not shared
// between threads.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // Sends the request and reads the answer within `time_limit` (from connecting to the last byte
  // of the body, over every redirect).
  virtual std::expected<HttpReply, HttpFailure> send(const HttpRequest& request,
                                                     std::chrono::milliseconds time_limit) = 0;
};

// A session over libcurl that sends `user_agent` with every request. The library is set up once
// per process (SIGPIPE is ignored from then on). Fails with the library's description, or when
// the user agent holds a control character.
std::expected<std::unique_ptr<HttpSession>, std::string> make_http_session(
    std::string_view user_agent, HttpPolicy policy);

// "404 Not Found"; a code without a standard phrase reads "599 <unknown status code>".
std::string http_status_text(long status);

}  // namespace brimlow::platform
