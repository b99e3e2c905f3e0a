#pragma once
// Every failure of sharing as one record with a sentence for the user, and the texts those
// sentences use.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace brimlow::share {

struct ShareError {
  std::string code;
  std::string message;
  std::optional<std::string> server_message;  // cleaned, never empty
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::uint64_t> retry_after_seconds;
  std::optional<std::uint16_t> status;  // only on errors built from an HTTP answer; never sent

  friend bool operator==(const ShareError&, const ShareError&) = default;
};

// A request that got no answer.
ShareError network_error(std::string_view label, const platform::HttpFailure& failure);
// An answer whose status is not 2xx. `header_wait` is the "Retry-After" wait; `file_size` feeds
// the file-too-large sentence.
ShareError server_error(std::string_view label, std::uint16_t status,
                        std::optional<std::uint64_t> header_wait, std::string_view body,
                        std::uint64_t file_size);
ShareError file_too_large_error(std::uint64_t file_size, std::uint64_t limit);
ShareError invalid_response(std::string message);

std::string size_text(std::uint64_t bytes);
std::string megabyte_text(std::uint64_t bytes);
std::string retry_wait_text(std::uint64_t seconds);
// The first `n` characters (not bytes); bytes that are not UTF-8 count one each.
std::string first_chars(std::string_view text, std::size_t n);
// A server's words as one line: white space runs become one space, control characters go,
// at most 200 characters; nothing when that leaves nothing.
std::optional<std::string> clean_server_message(std::string_view text);

// The form the pages receive: `code`, `message`, then the optional fields that are present.
nlohmann::ordered_json share_error_to_json(const ShareError& error);

}  // namespace brimlow::share
