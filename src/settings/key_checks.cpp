/*
 * Checks the uploadServer value handed in by a settings change. The value must be text. It passes
 * when it is blank or when normalize_upload_server accepts it; otherwise the refusal names the
 * default server and a local example.
 */
#include "settings/key_checks.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "settings/normalize.hpp"
#include "util/text.hpp"

namespace brimlow::settings {
namespace {

constexpr std::string_view kLocalShareServerExample = "http://localhost:3000";

}  // namespace

std::expected<void, std::string> check_upload_server_key(const nlohmann::json& given,
                                                         const Settings&) {
  // Non-string values are refused first, because get_ref requires the value to hold a string.
  if (!given.is_string()) return std::unexpected("uploadServer must be text");
  const auto& text = given.get_ref<const std::string&>();
  // A blank address has already become the default one.
  if (util::trim(text).empty() || normalize_upload_server(text)) return {};
  return std::unexpected(
      fmt::format("The upload server must be an http(s) address such as {} or {}.",
                  kDefaultUploadServer, kLocalShareServerExample));
}

}  // namespace brimlow::settings
