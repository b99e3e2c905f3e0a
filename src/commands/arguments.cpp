/*
 * Reads typed arguments out of a command call's body and builds the refusal text for each way they
 * can be wrong. Every required reader goes through find_argument, which demands a JSON object body
 * and the key, then checks the member's type and range; read_optional_rect instead treats a
 * missing or null member as none. decode_rect holds the two rectangle forms and serves both
 * read_optional_rect and anchor_header, which parses a request header while counting the rectangle
 * keys it meets. The rest are small helpers: parsing an image size, moving out a raw body, taking
 * a shared application handle, and answering a refusal or a failure with its status.
 */
#include "commands/arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>

namespace brimlow::commands {
namespace {

using Json = nlohmann::json;

// The order is the one decode_rect reads the array form in and builds the Anchor from (index 0 is
// x, 3 is height); anchor_header's bitset uses the same indices.
constexpr std::array<std::string_view, 4> kRectMembers{"x", "y", "width", "height"};

// The member of the arguments object, or the refusal text.
std::expected<const Json*, std::string> find_argument(const shell::Invoke& call,
                                                      std::string_view key) {
  // A raw body holds bytes rather than Json, so get_if gives null; a JSON array or string body is
  // refused the same way as a raw one.
  const auto* args = std::get_if<Json>(&call.body);
  if (!args || !args->is_object()) {
    return std::unexpected(argument_error(call, key, "expected JSON arguments, not a raw body"));
  }
  auto it = args->find(key);
  if (it == args->end()) return std::unexpected(argument_error(call, key, "missing"));
  // A pointer into the call's own body, valid only while that body is left as it is.
  return &*it;
}

}  // namespace

std::string argument_error(const shell::Invoke& call, std::string_view key,
                           std::string_view problem) {
  // For example "invalid argument monitorId of command C: missing".
  return fmt::format("invalid argument {} of command {}: {}", key, call.command, problem);
}

std::expected<std::uint32_t, std::string> read_u32(const shell::Invoke& call,
                                                   std::string_view key) {
  auto found = find_argument(call, key);
  if (!found) return std::unexpected(found.error());
  const Json& value = **found;
  // An unsigned JSON number is a non-negative integer, so -1 and 2.5 fail the first test;
  // 4294967296 passes it and fails the range check.
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        argument_error(call, key, "expected a whole number from 0 to 4294967295"));
  }
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

std::expected<double, std::string> read_number(const shell::Invoke& call, std::string_view key,
                                               double least, double most) {
  auto found = find_argument(call, key);
  if (!found) return std::unexpected(found.error());
  const Json& value = **found;
  // JSON has no NaN or infinity, so a number in range is finite.
  if (!value.is_number() || !(value.get<double>() >= least && value.get<double>() <= most)) {
    return std::unexpected(
        argument_error(call, key, fmt::format("expected a number from {} to {}", least, most)));
  }
  return value.get<double>();
}

std::expected<std::string, std::string> read_text(const shell::Invoke& call, std::string_view key) {
  auto found = find_argument(call, key);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->is_string())
    return std::unexpected(argument_error(call, key, "expected a string"));
  return (*found)->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> read_texts(const shell::Invoke& call,
                                                                std::string_view key) {
  auto found = find_argument(call, key);
  if (!found) return std::unexpected(found.error());
  const Json& value = **found;
  const auto not_text = [](const Json& item) { return !item.is_string(); };
  // any_of runs only once the value is known to be an array; an empty array passes and gives an
  // empty vector.
  if (!value.is_array() || std::ranges::any_of(value, not_text)) {
    return std::unexpected(argument_error(call, key, "expected an array of strings"));
  }
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const Json& item : value) texts.push_back(item.get<std::string>());
  return texts;
}

std::expected<Json, std::string> read_object(const shell::Invoke& call, std::string_view key) {
  auto found = find_argument(call, key);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->is_object())
    return std::unexpected(argument_error(call, key, "expected an object"));
  // A copy of the member, so the call's body stays whole.
  return **found;
}

std::expected<Json, std::string> read_value(const shell::Invoke& call, std::string_view key) {
  auto found = find_argument(call, key);
  if (!found) return std::unexpected(found.error());
  return **found;
}

std::expected<std::optional<util::Anchor>, std::string> read_optional_rect(
    const shell::Invoke& call, std::string_view key) {
  const auto* args = std::get_if<Json>(&call.body);
  if (!args || !args->is_object()) {
    return std::unexpected(argument_error(call, key, "expected JSON arguments, not a raw body"));
  }
  auto it = args->find(key);
  // Null counts as missing; any other value that is not a rectangle, such as a string, is refused.
  if (it == args->end() || it->is_null()) return std::nullopt;
  auto rect = decode_rect(*it);
  if (!rect) {
    return std::unexpected(argument_error(
        call, key, "expected {x, y, width, height} or [x, y, width, height] as numbers"));
  }
  return rect;
}

std::optional<util::Anchor> decode_rect(const Json& value) {
  std::array<double, 4> numbers{};
  if (value.is_array()) {
    // The array needs exactly four numbers; the object form looks up only the four names, so other
    // members are ignored there.
    if (value.size() != kRectMembers.size()) return std::nullopt;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (!value[i].is_number()) return std::nullopt;
      numbers[i] = value[i].get<double>();
    }
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      auto it = value.find(kRectMembers[i]);
      if (it == value.end() || !it->is_number()) return std::nullopt;
      numbers[i] = it->get<double>();
    }
  } else {
    return std::nullopt;
  }
  // No check of sign or size: a zero or negative width comes through.
  return util::Anchor{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::optional<util::Anchor> anchor_header(const shell::Headers& headers) {
  auto it = headers.find("x-brimlow-anchor");
  if (it == headers.end()) return std::nullopt;
  const std::string& text = it->second;
  // Only visible ASCII (32 to 126) and tab pass, so 127 or any byte of a multi-byte UTF-8
  // character gives none before any parsing.
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 || byte > 126) && byte != '\t') return std::nullopt;
  }
  // The DOM parser keeps the last of two equal keys; a rectangle member named twice is refused.
  std::bitset<kRectMembers.size()> seen;
  bool repeated = false;
  // Depth 1 holds the top-level keys, so an "x" inside a nested object is not counted; returning
  // true keeps every parsed value.
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
      const auto& name = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < kRectMembers.size(); ++i) {
        if (name != kRectMembers[i]) continue;
        if (seen[i]) repeated = true;
        seen.set(i);
      }
    }
    return true;
  };
  // With exceptions off, malformed text gives a discarded value rather than throwing.
  Json value = Json::parse(text, watch, /*allow_exceptions=*/false);
  // A header such as {"x":1,"x":2,"y":0,"width":5,"height":5} parses but is refused by `repeated`.
  if (value.is_discarded() || repeated) return std::nullopt;
  return decode_rect(value);
}

std::optional<std::vector<std::uint8_t>> take_raw_body(shell::Invoke& call) {
  auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.body);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

shell::AppHandle app_handle(const shell::Invoke& call) {
  return call.window.app().weak_from_this().lock();
}

void refuse(shell::Invoke& call, std::string_view message) {
  // Status 400: the arguments were wrong, before the command did any work.
  call.responder.reject_message(shell::ErrorStatus::kBadRequest, message);
}

void fail(shell::Invoke& call, std::string_view message) {
  // A separate status from refuse, for a command whose arguments were good but whose own work
  // failed.
  call.responder.reject_message(shell::ErrorStatus::kFailed, message);
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> parse_image_size(
    std::string_view text) {
  constexpr std::string_view kExpected = "expected WIDTHxHEIGHT, each from 1 to 32768";
  auto side = [](std::string_view digits) -> std::optional<std::uint32_t> {
    // At most five digits keeps the running value at or below 99999, so it cannot overflow before
    // the range check; "0" and "32769" are refused after it.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 32768) return std::nullopt;
    return value;
  };
  // Splits at the first lowercase 'x': in "10x20x30" the height part "20x30" fails the digit test,
  // and "10X20" has no split point at all.
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::unexpected(std::string(kExpected));
  auto width = side(text.substr(0, x));
  auto height = side(text.substr(x + 1));
  if (!width || !height) return std::unexpected(std::string(kExpected));
  return std::pair{*width, *height};
}

}  // namespace brimlow::commands
