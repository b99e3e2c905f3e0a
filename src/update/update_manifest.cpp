/*
 * Turns the body of a version manifest into its version text with nlohmann::json, counting the
 * top-level "version" keys during the parse so that a repeated key is refused.
 */
#include "update/update_manifest.hpp"

#include <nlohmann/json.hpp>

namespace brimlow::update {

std::expected<std::string, std::string> decode_version_manifest(std::string_view text) {
  using Json = nlohmann::json;
  // A UTF-8 byte-order mark at the very start.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("it begins with a byte-order mark"));
  int version_keys = 0;
  // The DOM parser keeps the last of two equal keys; the callback sees each one.
  const Json::parser_callback_t count_versions = [&](int depth, Json::parse_event_t event,
                                                     Json& parsed) {
    // Depth 1 is the outer object, so a "version" key nested deeper is not counted.
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "version") ++version_keys;
    return true;
  };
  // Without exceptions, invalid text, including anything after the document, gives a discarded
  // value.
  const Json document = Json::parse(text, count_versions, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::unexpected(std::string("it is not JSON"));
  if (document.is_array()) {
    // An array must hold exactly one text, such as ["1.2.3"].
    if (document.size() != 1 || !document[0].is_string()) {
      return std::unexpected(std::string("it is a list that is not one version"));
    }
    return document[0].get<std::string>();
  }
  if (!document.is_object()) return std::unexpected(std::string("it is not a JSON object"));
  if (version_keys == 0) return std::unexpected(std::string("it has no \"version\""));
  if (version_keys > 1) return std::unexpected(std::string("it has \"version\" twice"));
  const Json& version = document["version"];
  if (!version.is_string()) return std::unexpected(std::string("its \"version\" is not a text"));
  return version.get<std::string>();
}

}  // namespace brimlow::update
