#include "platform/updater/http_get.hpp"

#include <fmt/format.h>

#include <memory>

namespace brimlow::platform {
namespace {

constexpr long kMaxRedirects = 5;
// Large bodies arrive in fewer, larger pieces.
constexpr long kReceiveBuffer = 128L * 1024;

std::string for_url(std::string_view what, std::string_view url) {
  return fmt::format("{} for url ({})", what, url);
}

}  // namespace

std::expected<HttpAnswer, HttpError> http_get(const HttpGetRequest& request) {
  auto build_error = [&](std::string cause) {
    return std::unexpected(HttpError{HttpError::Kind::kBuild, for_url("builder error", request.url),
                                     std::move(cause)});
  };
  auto session = make_http_session(
      request.user_agent, HttpPolicy{.schemes = request.schemes,
                                     // Release files are commonly served through a redirect or two.
                                     .max_redirects = kMaxRedirects,
                                     .redirect_schemes = request.redirect_schemes,
                                     .max_body = request.max_body,
                                     .over_cap = OverCap::kFail,
                                     .receive_buffer = kReceiveBuffer});
  if (!session) return build_error(session.error());

  bool unsuccessful = false;  // not 2xx: the body is not wanted
  bool refused = false;
  HttpRequest get{.method = "GET", .url = request.url, .headers = request.headers};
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
    const bool timed_out = failure.kind == HttpFailure::Kind::kTimeout;
    if (failure.kind == HttpFailure::Kind::kTooLarge) {
      return std::unexpected(HttpError{HttpError::Kind::kBody,
                                       for_url("request or response body error", request.url),
                                       "response body too large"});
    }
    if (failure.stage == HttpFailure::Stage::kRedirect) {
      return std::unexpected(HttpError{HttpError::Kind::kSend,
                                       for_url("error following redirect", request.url),
                                       failure.description, timed_out});
    }
    if (failure.kind == HttpFailure::Kind::kMalformed) return build_error(failure.description);
    // Once the head was in, what failed was the body.
    const bool body = failure.stage == HttpFailure::Stage::kBody;
    return std::unexpected(HttpError{
        body ? HttpError::Kind::kBody : HttpError::Kind::kSend,
        for_url(body ? "request or response body error" : "error sending request", request.url),
        failure.description, timed_out});
  }
  if (refused) return std::unexpected(HttpError{HttpError::Kind::kRefused, {}, "refused"});
  HttpAnswer answer{.status = reply->status, .content_length = reply->content_length};
  if (!unsuccessful) answer.body.assign(reply->body.begin(), reply->body.end());
  return answer;
}

}  // namespace brimlow::platform
