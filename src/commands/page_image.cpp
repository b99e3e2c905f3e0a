/*
 * Turns what a save, copy, edit or upload call carries into PNG bytes in three steps.
 * page_image_refusal judges the optional layer header and the kind of the body without touching
 * the body, so it can run before the body is read. take_page_image repeats the same header read,
 * then moves the raw body out of the call. page_png then either passes the page's own PNG through
 * or composites the drawing over the frozen image, which needs the application.
 */
#include "commands/page_image.hpp"

#include <set>

#include "commands/arguments.hpp"

namespace brimlow::commands {

namespace {

using Json = nlohmann::json;

// One JSON value in visible ASCII (header values are Latin-1; the page escapes the rest), no key
// named twice in an object.
std::expected<Json, std::string> parse_header_json(const std::string& text) {
  // Every byte outside 32–126 except tab is refused before parsing, so a header holding a Latin-1
  // letter such as 0xE9 fails here rather than in the JSON parser.
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 || byte > 126) && byte != '\t') {
      return std::unexpected("expected JSON in visible ASCII");
    }
  }
  // One key set per object that is still open, kept as a stack that follows the nesting, so
  // {"a":{"a":1}} is accepted and only {"a":1,"a":2} counts as a repeat.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  bool repeated = false;
  // Returning true for each event keeps every parsed element; the callback only watches.
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      // For a key event the parser hands over the key as a string; insert reports false when the
      // innermost open object already has it.
      case Json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          repeated = true;
        }
        break;
      default: break;
    }
    return true;
  };
  // Without exceptions, malformed text comes back as a discarded value rather than throwing.
  Json value = Json::parse(text, watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected("expected JSON");
  // Checked after the parse because the parsed value alone cannot show that a key was given twice.
  if (repeated) return std::unexpected("a key is named twice");
  return value;
}

// The drawing the header names, if any; the refusal text when it is not one.
std::expected<std::optional<capture::Drawing>, std::string> read_layer_header(
    const shell::Invoke& call) {
  auto it = call.headers.find(kLayerHeader);
  // A missing header is no refusal: the call then carries a PNG the page made.
  if (it == call.headers.end()) return std::nullopt;
  auto value = parse_header_json(it->second);
  if (!value) return std::unexpected(argument_error(call, kLayerHeader, value.error()));
  auto decoded = capture::decode_drawing(*value);
  if (!decoded) return std::unexpected(argument_error(call, kLayerHeader, decoded.error()));
  return std::optional<capture::Drawing>(*decoded);
}

}  // namespace

std::optional<std::string> page_image_refusal(const shell::Invoke& call) {
  // The header is judged first, so when both the header and the body are wrong, the header's
  // refusal is the one reported.
  if (auto drawing = read_layer_header(call); !drawing) return drawing.error();
  if (!std::holds_alternative<std::vector<std::uint8_t>>(call.body)) {
    return std::string(kExpectedBinaryBody);
  }
  return std::nullopt;
}

std::expected<PageImage, std::string> take_page_image(shell::Invoke& call) {
  auto drawing = read_layer_header(call);
  if (!drawing) return std::unexpected(drawing.error());
  auto body = take_raw_body(call);
  // Same refusal text as page_image_refusal gives, so a call refused before or after its body is
  // read gets the same answer.
  if (!body) return std::unexpected(std::string(kExpectedBinaryBody));
  return PageImage{*drawing, std::move(*body)};
}

std::expected<Png, std::string> page_png(shell::App& app, PageImage image) {
  // With no drawing the bytes go out untouched, marked as made by the page.
  if (!image.drawing) return Png{std::move(image.body), capture::PngOrigin::kPage};
  // Here the body holds the drawing's runs, not a PNG; drawing_png composites and encodes them.
  auto png = capture::drawing_png(app, *image.drawing, image.body);
  if (!png) return std::unexpected(png.error());
  return Png{std::move(*png), capture::PngOrigin::kOwnEncoder};
}

}  // namespace brimlow::commands
