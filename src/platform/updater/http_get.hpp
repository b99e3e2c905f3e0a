#pragma once
// One HTTP GET for the updater: the version manifest and the update package. Up to 5 redirects
// are followed, to HTTPS only; the time-out spans the whole chain, and an answer that stalls ends
// sooner. Only HTTPS is spoken unless a test allows plain HTTP. A failure reads as one plain
// sentence; the library's own words go to the debug trace.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"

namespace brimlow::platform {

struct HttpGetRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string user_agent;
  std::chrono::milliseconds timeout{20'000};  // the whole request, body included
  // Fewer bytes a second than this, on average over `stall_time`, end the request however much
  // of `timeout` is left: a server that has all but stopped answering is not waited for.
  long stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{30};
  Schemes schemes = Schemes::kHttpsOnly;
  // Where a redirect may lead: plain HTTP only for loopback tests, never from a shipped request.
  Schemes redirect_schemes = Schemes::kHttpsOnly;
  // A body longer than this ends the request (Reason::kTooLarge).
  std::uint64_t max_body = 1 << 20;
  // Called once when the status line and headers are in, before any body chunk: the status
  // and the Content-Length when the answer has one. Answering false ends the request with the
  // text returned in `refusal`.
  std::function<bool(long status, std::optional<std::uint64_t> content_length)> on_head;
  // Called for each chunk of the body (of a 2xx answer only). Without it the body is kept in
  // `HttpAnswer::body`.
  std::function<void(std::span<const std::uint8_t> chunk)> on_chunk;
};

struct HttpAnswer {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::vector<std::uint8_t> body;  // empty when `on_chunk` took the body
};

struct HttpError {
  enum class Kind {
    kBuild,    // the client or the request cannot be set up (the address's own scheme included)
    kSend,     // no answer: connection, name, TLS, time-out, a redirect not followed
    kBody,     // the body could not be read to its end
    kRefused,  // on_head refused the answer
  };
  // What failed, for callers that say it in words of their own.
  enum class Reason {
    kOther,                 // a broken connection, an answer cut short
    kNotHttp,               // the server's answer is not HTTP
    kUnreachable,           // name resolution, connection, TLS handshake
    kUntrustedCertificate,  // the server's certificate
    kNotHttps,              // the address or a redirect names a scheme not allowed
    kTooManyRedirects,
    kTimeout,               // the whole request took longer than `timeout`
    kStalled,               // slower than the least speed for `stall_time`
    kTooLarge,              // a body longer than `max_body`
    kInvalid,               // an address or header that cannot be sent
    kRefused,               // on_head refused the answer
  };
  Kind kind = Kind::kSend;
  Reason reason = Reason::kOther;
  // One plain sentence: "The update server redirected too many times.".
  std::string message;
  std::string cause;  // the client library's own words, for diagnostics
};

std::expected<HttpAnswer, HttpError> http_get(const HttpGetRequest& request);

}  // namespace brimlow::platform
