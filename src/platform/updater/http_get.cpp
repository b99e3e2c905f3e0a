/*
 * Runs one GET for the updater and turns every way it can fail into an HttpError that pairs a
 * sentence for the user with the client library's own words. http_get builds a session from the
 * request's limits and wraps the caller's on_head, so that a non-2xx status stops the body and a
 * refusal is remembered. It then sends the request and maps any HttpFailure through reason_of,
 * kind_of and sentence_for. Set-up and send failures are also written to the debug trace along
 * with the URL.
 */
#include "platform/updater/http_get.hpp"

#include <fmt/format.h>

#include <memory>

#include "util/diagnostics.hpp"

namespace brimlow::platform {
namespace {

// Handed to the session as max_redirects for every request, since HttpGetRequest has no redirect
// limit of its own.
constexpr long kMaxRedirects = 5;
// Large bodies arrive in fewer, larger pieces.
constexpr long kReceiveBuffer = 128L * 1024;

using Reason = HttpError::Reason;

// Maps each failure kind one to one onto a reason, so callers see the updater's reasons rather
// than the client's kinds; for example, kConnect becomes kUnreachable and kScheme becomes
// kNotHttps.
Reason reason_of(HttpFailure::Kind kind) {
  switch (kind) {
    case HttpFailure::Kind::kTimeout: return Reason::kTimeout;
    case HttpFailure::Kind::kStalled: return Reason::kStalled;
    case HttpFailure::Kind::kConnect: return Reason::kUnreachable;
    case HttpFailure::Kind::kCertificate: return Reason::kUntrustedCertificate;
    case HttpFailure::Kind::kTooManyRedirects: return Reason::kTooManyRedirects;
    case HttpFailure::Kind::kScheme: return Reason::kNotHttps;
    case HttpFailure::Kind::kTooLarge: return Reason::kTooLarge;
    case HttpFailure::Kind::kMalformed: return Reason::kInvalid;
    case HttpFailure::Kind::kNotHttp: return Reason::kNotHttp;
    case HttpFailure::Kind::kOther: return Reason::kOther;
  }
  // Reached only for a value outside the named kinds, because every named kind returns inside the
  // switch.
  return Reason::kOther;
}

// One sentence a user can act on; the library's words stay in the trace.
std::string sentence_for(Reason reason) {
  switch (reason) {
    case Reason::kUnreachable: return "No connection could be made to the update server.";
    case Reason::kUntrustedCertificate: return "The server's certificate is not trusted.";
    case Reason::kNotHttps: return "The update address must use HTTPS.";
    case Reason::kTooManyRedirects: return "The update server redirected too many times.";
    // A time-out and a stall share one sentence; the reason field still tells them apart.
    case Reason::kTimeout:
    case Reason::kStalled: return "The update server stopped answering.";
    case Reason::kTooLarge: return "The update server's answer is larger than expected.";
    case Reason::kInvalid: return "The update address is not valid.";
    case Reason::kNotHttp: return "The update server's answer is not HTTP.";
    // kRefused and kOther have no sentence of their own and fall through to the broken-connection
    // sentence after the switch.
    case Reason::kRefused:
    case Reason::kOther: break;
  }
  return "The connection to the update server broke off.";
}

// Picks the failed phase from kind and stage: kMalformed is always kBuild and kTooLarge always
// kBody, whatever the stage. For example, kTimeout at stage kBody gives kBody but at any other
// stage kSend, and kScheme at kRequest gives kBuild.
HttpError::Kind kind_of(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailure::Kind::kMalformed: return HttpError::Kind::kBuild;
    case HttpFailure::Kind::kTooLarge: return HttpError::Kind::kBody;
    case HttpFailure::Kind::kScheme:
      // The address itself, before anything was sent; a redirect's is the server's doing.
      return failure.stage == HttpFailure::Stage::kRequest ? HttpError::Kind::kBuild
                                                           : HttpError::Kind::kSend;
    default:
      // Once the head was in, what failed was the body.
      return failure.stage == HttpFailure::Stage::kBody ? HttpError::Kind::kBody
                                                        : HttpError::Kind::kSend;
  }
}

// Every error built here takes its message from sentence_for, so message and reason always agree.
HttpError error_for(Reason reason, HttpError::Kind kind, std::string cause) {
  return HttpError{kind, reason, sentence_for(reason), std::move(cause)};
}

}  // namespace

std::expected<HttpAnswer, HttpError> http_get(const HttpGetRequest& request) {
  // The session carries every limit for this one request; over_cap kFail makes a body past
  // max_body end the request, which reason_of reports as kTooLarge.
  auto session = make_http_session(
      request.user_agent, HttpPolicy{.schemes = request.schemes,
                                     // Release files are commonly served through a redirect or two.
                                     .max_redirects = kMaxRedirects,
                                     .redirect_schemes = request.redirect_schemes,
                                     .max_body = request.max_body,
                                     .over_cap = OverCap::kFail,
                                     .receive_buffer = kReceiveBuffer,
                                     .stall_bytes_per_second = request.stall_bytes_per_second,
                                     .stall_time = request.stall_time});
  // A session that cannot be set up is reported as kInvalid with kind kBuild, with the library's
  // text as cause; nothing has been sent yet.
  if (!session) {
    util::debug_line(fmt::format("update: cannot set up the request for {}: {}", request.url,
                                 session.error()));
    return std::unexpected(error_for(Reason::kInvalid, HttpError::Kind::kBuild, session.error()));
  }

  bool unsuccessful = false;  // not 2xx: the body is not wanted
  bool refused = false;
  HttpRequest get{.method = "GET", .url = request.url, .headers = request.headers};
  // A non-2xx status returns false before the caller's on_head runs, so the caller is only asked
  // about 2xx answers. A false from the caller is recorded in refused, which tells it apart from a
  // transport failure.
  get.on_head = [&](std::uint16_t status, std::optional<std::uint64_t> length) {
    if (status < 200 || status > 299) {
      unsuccessful = true;
      return false;
    }
    if (request.on_head && !request.on_head(status, length)) {
      refused = true;
      return false;
    }
    return true;
  };
  get.on_chunk = request.on_chunk;
  auto reply = (*session)->send(get, request.timeout);
  if (!reply) {
    const HttpFailure& failure = reply.error();
    // Prefers the library's detail and falls back to its description when the detail is empty;
    // this text is both logged and kept as cause.
    std::string cause = failure.detail.empty() ? failure.description : failure.detail;
    util::debug_line(fmt::format("update: GET {} failed: {}", request.url, cause));
    return std::unexpected(error_for(reason_of(failure.kind), kind_of(failure), std::move(cause)));
  }
  // Checked only once send has returned a reply: a refusal gets its own kind and reason, an empty
  // message and "refused" as cause, so callers word it themselves.
  if (refused) {
    return std::unexpected(HttpError{HttpError::Kind::kRefused, Reason::kRefused, {}, "refused"});
  }
  HttpAnswer answer{.status = reply->status, .content_length = reply->content_length};
  // When a reply comes back for a non-2xx answer, its status and length are still returned but the
  // body stays empty.
  if (!unsuccessful) answer.body.assign(reply->body.begin(), reply->body.end());
  return answer;
}

}  // namespace brimlow::platform
