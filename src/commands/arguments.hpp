#pragma once
// Reading a call's arguments. Every reader answers either the value or the refusal text, which
// names the command and the argument; the handler then refuses the call with it (status 400)
// before any of its own work runs.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "util/geometry.hpp"

namespace brimlow::commands {

// The text of a raw-body command given JSON arguments.
inline constexpr std::string_view kExpectedBinaryBody = "expected a binary body";

// A required unsigned 32-bit integer (no sign, no fraction).
std::expected<std::uint32_t, std::string> read_u32(const shell::Invoke& call, std::string_view key);
// A required number from `least` to `most` (a length in logical pixels).
std::expected<double, std::string> read_number(const shell::Invoke& call, std::string_view key,
                                               double least, double most);
std::expected<std::string, std::string> read_text(const shell::Invoke& call, std::string_view key);
// A required array of texts (it may be empty).
std::expected<std::vector<std::string>, std::string> read_texts(const shell::Invoke& call,
                                                                std::string_view key);
std::expected<nlohmann::json, std::string> read_object(const shell::Invoke& call,
                                                       std::string_view key);
// A required value of any JSON type, for readers that live with its type (a capture region).
std::expected<nlohmann::json, std::string> read_value(const shell::Invoke& call,
                                                      std::string_view key);
// An optional rectangle (an anchor or a bar): missing or null is none; otherwise an object with
// the number members "x", "y", "width" and "height", or an array of those four numbers.
std::expected<std::optional<util::Anchor>, std::string> read_optional_rect(
    const shell::Invoke& call, std::string_view key);
// The refusal text for an argument the command's own decoder turned down.
std::string argument_error(const shell::Invoke& call, std::string_view key,
                           std::string_view problem);

// The rectangle forms above, for a JSON value already parsed.
std::optional<util::Anchor> decode_rect(const nlohmann::json& value);

// The rectangle a page put in the request header "x-brimlow-anchor". Nothing when the header is
// missing, holds bytes outside visible ASCII and tab, is not exactly one such rectangle in JSON,
// or names one of the four members twice.
std::optional<util::Anchor> anchor_header(const shell::Headers& headers);

// An image size written "WIDTHxHEIGHT": decimal digits only, each side 1 to 32768.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_image_size(
    std::string_view text);

// The raw request body, moved out of the call; nothing when the page sent JSON.
std::optional<std::vector<std::uint8_t>> take_raw_body(shell::Invoke& call);

// The calling application as a shared handle, for work that outlives the handler; empty once
// the application is going away.
shell::AppHandle app_handle(const shell::Invoke& call);

inline constexpr std::string_view kShuttingDown = "the application is shutting down";

// Runs `body` with a handle of the application and lets the handle go before the caller
// answers: a task must not hold the last handle, since the application waits for its tasks
// when it goes away. Nothing when there is no handle to give.
template <class Body>
auto with_app_handle(const shell::Invoke& call, Body body)
    -> std::optional<decltype(body(shell::AppHandle{}))> {
  shell::AppHandle app = app_handle(call);
  if (!app) return std::nullopt;
  return body(std::move(app));
}

// Answers a refusal of the arguments.
void refuse(shell::Invoke& call, std::string_view message);
// Answers the command's own failure as a JSON string.
void fail(shell::Invoke& call, std::string_view message);

}  // namespace brimlow::commands
