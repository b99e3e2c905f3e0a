/*
 * Converts between the Settings record and JSON through the key table. decode_member dispatches on
 * a key's member-pointer type, checks the JSON value's type and range, and stores it or returns an
 * "invalid value for ..." text. settings_from_value applies it to an object by key, ignoring
 * unknown keys, or to an array by position. to_json walks the same table to build output: as
 * unordered json for settings_to_value, or in table order for the two text forms. afterCapture is
 * written as a string and read either as a string or as a one-member object whose value is null.
 */
#include "settings/settings_record.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "settings/record_keys.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace brimlow::settings {
namespace {

// Overload set for std::visit: one lambda per alternative of keys::Field.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// A text's position equals the numeric value of its AfterCapture; after_capture_text and
// match_after_capture both convert by that position.
constexpr std::array<std::string_view, 4> kAfterCaptureTexts{"editor", "clipboard", "save",
                                                             "upload"};

// What a JSON value is, for "expected ..., found ..." messages.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      // Both integer kinds print their exact value, e.g. "the integer -3".
      return fmt::format("the integer {}", value.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("the number {}", value.dump());
    // Every remaining type is reported as binary.
    default: return "a binary value";
  }
}

std::string invalid(const keys::Key& key, std::string_view expected, const nlohmann::json& found) {
  return fmt::format("invalid value for \"{}\": expected {}, found {}", key.name, expected,
                     describe(found));
}

// A JSON integer that is not negative, whichever of the two integer kinds holds it.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, so both kinds
  // are checked; a float such as 1.0 is neither and is refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::expected<AfterCapture, std::string> decode_after_capture(const keys::Key& key,
                                                              const nlohmann::json& value) {
  // The plain form, e.g. "save".
  if (value.is_string()) return match_after_capture(value.get_ref<const std::string&>());
  if (!value.is_object()) return std::unexpected(invalid(key, "a string or an object", value));
  // The object form, e.g. {"upload": null}; an empty object or one with two members is refused.
  if (value.size() != 1) {
    return std::unexpected(fmt::format(
        "invalid value for \"{}\": expected an object with exactly one member, found {} members",
        key.name, value.size()));
  }
  const auto member = value.begin();
  auto variant = match_after_capture(member.key());
  // An unknown name returns match_after_capture's own error text.
  if (!variant) return variant;
  // {"save": true} is refused: the member carries only its name.
  if (!member->is_null()) {
    return std::unexpected(
        fmt::format("invalid value for \"{}\": the member \"{}\" must be null, found {}", key.name,
                    member.key(), describe(*member)));
  }
  return variant;
}

// A template so that ordered_json keeps the table order, while plain json sorts members by name.
template <class Json>
Json to_json(const Settings& settings) {
  Json out = Json::object();
  for (const keys::Key& key : keys::kKeys) {
    // operator[] creates the member under the key's file name.
    Json& slot = out[std::string(key.name)];
    std::visit(
        Overloaded{
            [&](std::string Settings::*m) { slot = settings.*m; },
            [&](bool Settings::*m) { slot = settings.*m; },
            [&](AfterCapture Settings::*m) { slot = std::string(after_capture_text(settings.*m)); },
            [&](std::uint8_t Settings::*m) { slot = static_cast<std::uint64_t>(settings.*m); },
            [&](std::uint64_t Settings::*m) { slot = settings.*m; },
        },
        key.field);
  }
  return out;
}

}  // namespace

namespace keys {

// Linear, exact and case-sensitive search over the table; gives nothing for unknown names.
std::optional<std::size_t> key_index(std::string_view name) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i].name == name) return i;
  }
  return std::nullopt;
}

std::expected<void, std::string> decode_member(Settings& settings, const Key& key,
                                               nlohmann::json value) {
  return std::visit(Overloaded{
                        [&](std::string Settings::*m) -> std::expected<void, std::string> {
                          if (!value.is_string())
                            return std::unexpected(invalid(key, "a string", value));
                          // `value` is owned by this call, so its string is moved out instead of
                          // copied.
                          settings.*m = std::move(value.get_ref<std::string&>());
                          return {};
                        },
                        [&](bool Settings::*m) -> std::expected<void, std::string> {
                          if (!value.is_boolean())
                            return std::unexpected(invalid(key, "true or false", value));
                          settings.*m = value.get<bool>();
                          return {};
                        },
                        [&](AfterCapture Settings::*m) -> std::expected<void, std::string> {
                          auto variant = decode_after_capture(key, value);
                          if (!variant) return std::unexpected(std::move(variant.error()));
                          settings.*m = *variant;
                          return {};
                        },
                        [&](std::uint8_t Settings::*m) -> std::expected<void, std::string> {
                          auto number = non_negative_integer(value);
                          // 255 is stored; 256, a negative number or a float gives the "0 to 255"
                          // error.
                          if (!number || *number > 255) {
                            return std::unexpected(invalid(key, "an integer from 0 to 255", value));
                          }
                          settings.*m = static_cast<std::uint8_t>(*number);
                          return {};
                        },
                        [&](std::uint64_t Settings::*m) -> std::expected<void, std::string> {
                          auto number = non_negative_integer(value);
                          if (!number) {
                            // Any non-negative integer fits, so only negatives, floats and
                            // non-numbers arrive here.
                            return std::unexpected(
                                invalid(key, "an integer from 0 to 18446744073709551615", value));
                          }
                          settings.*m = *number;
                          return {};
                        },
                    },
                    key.field);
}

}  // namespace keys

// The defaults are whatever the member initialisers of Settings give.
Settings default_settings() { return Settings{}; }

Settings clone_settings(const Settings& settings) { return settings; }

std::string_view after_capture_text(AfterCapture value) {
  // No range check: `value` must be one of the four enumerators.
  return kAfterCaptureTexts[static_cast<std::size_t>(value)];
}

std::expected<AfterCapture, std::string> match_after_capture(std::string_view text) {
  for (std::size_t i = 0; i < kAfterCaptureTexts.size(); ++i) {
    if (kAfterCaptureTexts[i] == text) return static_cast<AfterCapture>(i);
  }
  return std::unexpected(fmt::format(
      "unknown afterCapture {}: expected \"editor\", \"clipboard\", \"save\" or \"upload\"",
      util::quote(text)));
}

// Keys absent from the value keep their defaults in both forms.
std::expected<Settings, std::string> settings_from_value(nlohmann::json value) {
  Settings settings;
  if (value.is_object()) {
    // nlohmann::json keeps members sorted by name, so the first wrong member in byte order
    // is the one reported.
    for (auto member = value.begin(); member != value.end(); ++member) {
      auto index = keys::key_index(member.key());
      if (!index) continue;
      auto stored = keys::decode_member(settings, keys::kKeys[*index], std::move(*member));
      if (!stored) return std::unexpected(std::move(stored.error()));
    }
    return settings;
  }
  if (value.is_array()) {
    // At most one element per key: a 24-element array is refused before anything is decoded.
    if (value.size() > keys::kKeyCount) {
      return std::unexpected(fmt::format("expected at most {} settings in the array, found {}",
                                         keys::kKeyCount, value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Position i fills key i: ["a", "b"] sets hotkey and fullscreenHotkey and leaves the rest at
      // their defaults.
      auto stored = keys::decode_member(settings, keys::kKeys[i], std::move(value[i]));
      if (!stored) return std::unexpected(std::move(stored.error()));
    }
    return settings;
  }
  return std::unexpected(
      fmt::format("expected the settings as an object or an array, found {}", describe(value)));
}

nlohmann::json settings_to_value(const Settings& settings) {
  return to_json<nlohmann::json>(settings);
}

std::string settings_to_json(const Settings& settings) {
  // Compact text, in table order.
  return util::json_text(to_json<nlohmann::ordered_json>(settings));
}

std::string settings_to_file_text(const Settings& settings) {
  // The file form: the same text indented by 2, in table order.
  return util::json_text(to_json<nlohmann::ordered_json>(settings), 2);
}

}  // namespace brimlow::settings
