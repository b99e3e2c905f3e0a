/*
 * Turns failed share requests into ShareError records that carry a sentence for the user.
 * network_error maps a transport failure to a sentence and logs the library's detail. server_error
 * reads the answer body and takes its error code, or one derived from the HTTP status, along with
 * its wait and limit. It then picks the sentence through sentence_for. The size, wait and
 * character helpers format the numbers and server words these records carry, and
 * share_error_to_json gives a record the form the pages read.
 */
#include "share/errors.hpp"

#include <fmt/format.h>

#include <cmath>

#include "share/records.hpp"
#include "util/diagnostics.hpp"
#include "util/text.hpp"

namespace brimlow::share {
namespace {

// Counted in characters, not bytes, by first_chars.
constexpr std::size_t kServerMessageChars = 200;

// Used only when the body names no code; every status not listed, 3xx and most 5xx included,
// becomes "server".
std::string code_for_status(std::uint16_t status) {
  switch (status) {
    case 400:
    case 422: return "invalid_request";
    case 401:
    case 403: return "forbidden";
    case 404: return "session_not_found";
    case 413: return "file_too_large";
    case 415: return "unsupported_type";
    case 429: return "rate_limited";
    case 507: return "storage_full";
    default: return "server";
  }
}

// Codes are tested before the status, so a code from the body wins; "blocked", the session codes
// and the chunk codes come only from a body. An unmatched code falls to the status: 3xx gives the
// redirect sentence, any other status below 500 "answered HTTP n", and 500 or more "not
// available".
std::string sentence_for(std::string_view code, std::string_view label, std::uint16_t status,
                         std::optional<std::uint64_t> wait, std::uint64_t file_size) {
  if (code == "blocked" || code == "forbidden")
    return fmt::format("{} refused this upload.", label);
  if (code == "invalid_request") return fmt::format("{} rejected the request.", label);
  if (code == "session_expired" || code == "session_not_found") {
    return fmt::format("The upload session on {} expired. Try again.", label);
  }
  if (code == "chunk_invalid" || code == "chunk_missing" || code == "checksum_mismatch") {
    return fmt::format("The upload arrived damaged at {}. Try again.", label);
  }
  if (code == "unsupported_type")
    return fmt::format("{} does not accept this kind of file.", label);
  if (code == "storage_full") {
    return fmt::format("{} has no room for new uploads right now. Try again later.", label);
  }
  if (code == "rate_limited") {
    if (wait)
      return fmt::format("Too many uploads for now. Try again in {}.", retry_wait_text(*wait));
    return "Too many uploads for now. Try again in a minute.";
  }
  if (code == "file_too_large") {
    return fmt::format("This capture is {}, more than {} accepts.", megabyte_text(file_size),
                       label);
  }
  if (status >= 300 && status <= 399) {
    return fmt::format("{} redirected the upload somewhere else; Brimlow does not follow that.",
                       label);
  }
  if (status < 500) return fmt::format("{} answered HTTP {}.", label, status);
  return fmt::format("{} is not available right now (HTTP {}). Try again later.", label, status);
}

}  // namespace

ShareError network_error(std::string_view label, const platform::HttpFailure& failure) {
  // The sentence quotes the program's words at most; the trace keeps the library's for whoever
  // looks into it.
  util::debug_line(fmt::format("share: the exchange with {} failed: {}", label,
                               failure.detail.empty() ? failure.description : failure.detail));
  ShareError error{.code = "network"};
  switch (failure.kind) {
    case platform::HttpFailure::Kind::kTimeout:
    case platform::HttpFailure::Kind::kStalled:
      error.message = fmt::format("{} did not answer in time.", label);
      break;
    case platform::HttpFailure::Kind::kConnect:
    case platform::HttpFailure::Kind::kCertificate:
      error.message = fmt::format("Cannot reach {}.", label);
      break;
    case platform::HttpFailure::Kind::kTooManyRedirects:
    case platform::HttpFailure::Kind::kScheme:
    case platform::HttpFailure::Kind::kTooLarge:
    case platform::HttpFailure::Kind::kMalformed:
    case platform::HttpFailure::Kind::kNotHttp:
    case platform::HttpFailure::Kind::kOther:
      // Only these kinds quote the failure's description in the user's sentence.
      error.message = fmt::format("Cannot reach {}: {}.", label, failure.description);
      break;
  }
  return error;
}

ShareError server_error(std::string_view label, std::uint16_t status,
                        std::optional<std::uint64_t> header_wait, std::string_view body,
                        std::uint64_t file_size) {
  const ErrorBody parsed = read_error_body(body);
  // A missing or empty code in the body falls back to the status.
  std::string code =
      parsed.error && !parsed.error->empty() ? *parsed.error : code_for_status(status);
  const std::optional<std::uint64_t> wait =
      parsed.retry_after_seconds ? parsed.retry_after_seconds : header_wait;
  std::optional<std::string> said;
  if (parsed.message) said = clean_server_message(*parsed.message);

  // With a limit in the body, the sentence names both sizes and the label is not used;
  // retry_after_seconds stays unset on this path. Without a limit, sentence_for gives "more than
  // the server accepts".
  if (code == "file_too_large" && parsed.max_bytes) {
    ShareError error = file_too_large_error(file_size, *parsed.max_bytes);
    error.server_message = std::move(said);
    error.status = status;
    return error;
  }
  ShareError error;
  error.message = sentence_for(code, label, status, wait, file_size);
  error.code = std::move(code);
  error.server_message = std::move(said);
  error.max_bytes = parsed.max_bytes;
  error.retry_after_seconds = wait;
  error.status = status;
  return error;
}

ShareError file_too_large_error(std::uint64_t file_size, std::uint64_t limit) {
  return ShareError{
      .code = "file_too_large",
      .message = fmt::format("This capture is {}; the share limit is {}.", megabyte_text(file_size),
                             megabyte_text(limit)),
      .max_bytes = limit,
  };
}

ShareError invalid_response(std::string message) {
  return ShareError{.code = "invalid_response", .message = std::move(message)};
}

std::string megabyte_text(std::uint64_t bytes) {
  // Binary megabytes of 1,048,576 bytes.
  const double x = static_cast<double>(bytes) / 1048576.0;
  const double r = std::round(x);  // halves away from zero
  // Within 0.05 of a whole number it shows whole: 1,100,000 bytes is 1.049, so "1 MB"; 1,572,864
  // bytes is exactly 1.5, so "1.5 MB".
  if (std::fabs(x - r) < 0.05) return fmt::format("{} MB", static_cast<std::uint64_t>(r));
  return fmt::format("{:.1f} MB", x);
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 1048576) {
    // Rounded to the nearest kilobyte: 1536 bytes gives "2 KB", and 1,048,575 bytes rounds up to
    // "1024 KB".
    return fmt::format("{} KB", static_cast<std::uint64_t>(std::round(bytes / 1024.0)));
  }
  return megabyte_text(bytes);
}

std::string retry_wait_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
  // Minutes are rounded up: 60 s gives "1 minute", 61 s gives "2 minutes"; 0 s reads "0 seconds".
  const std::uint64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
  return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    auto c = util::decode_utf8(text, pos);
    // A byte that does not decode moves on by one, so the cut falls only between characters or
    // stray bytes.
    pos += c ? c->length : 1;
  }
  return std::string(text.substr(0, pos));
}

std::optional<std::string> clean_server_message(std::string_view text) {
  std::string joined;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = util::decode_utf8(text, pos);
    const std::size_t length = c ? c->length : 1;
    // White space only marks a pending space once text has been kept, so leading white space goes
    // and trailing white space is never appended.
    if (c && util::is_unicode_white_space(c->c)) {
      pending_space = !joined.empty();
    } else if (!(c && (c->c <= 0x1f || (c->c >= 0x7f && c->c <= 0x9f)))) {
      if (pending_space) joined += ' ';
      pending_space = false;
      joined.append(text.substr(pos, length));
    }
    pos += length;
  }
  // The cut comes after joining, so the 200 characters are counted on the cleaned line: "  Too\n\n
  // big\t" gives "Too big".
  joined = first_chars(joined, kServerMessageChars);
  if (joined.empty()) return std::nullopt;
  return joined;
}

nlohmann::ordered_json share_error_to_json(const ShareError& error) {
  // ordered_json keeps this insertion order; `status` is never written.
  nlohmann::ordered_json json{{"code", error.code}, {"message", error.message}};
  if (error.server_message) json["serverMessage"] = *error.server_message;
  if (error.max_bytes) json["maxBytes"] = *error.max_bytes;
  if (error.retry_after_seconds) json["retryAfterSeconds"] = *error.retry_after_seconds;
  return json;
}

}  // namespace brimlow::share
