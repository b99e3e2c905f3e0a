// Placeholder bodies until sharing lands.
#include <string>

#include "share/share.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::share {
namespace {
// Shared wording for every placeholder reply below.
constexpr const char* kNotYet = "not available yet";
// The command error object: code "unavailable" and a message built from kNotYet.
nlohmann::json not_yet_error() {
  return nlohmann::json{{"code", "unavailable"}, {"message", std::string("sharing is ") + kNotYet}};
}
}  // namespace

// Only logs a diagnostic; nothing is uploaded and the PNG is dropped.
void upload_capture(shell::AppHandle, std::vector<std::uint8_t>, std::optional<util::Anchor>) {
  util::write_diagnostic("[share] ", std::string("sharing is ") + kNotYet);
}
// Always fails with the unavailable error object.
std::expected<nlohmann::json, nlohmann::json> upload_png(shell::AppHandle,
                                                         std::vector<std::uint8_t>,
                                                         std::optional<util::Anchor>) {
  return std::unexpected(not_yet_error());
}
std::expected<void, nlohmann::json> delete_share(shell::AppHandle, std::string) {
  return std::unexpected(not_yet_error());
}
// These two report the reason as plain text instead of an error object.
std::expected<std::string, std::string> share_history_json(shell::App&) {
  return std::unexpected(std::string(kNotYet));
}
std::expected<void, std::string> copy_share_link(shell::App&, const std::string&) {
  return std::unexpected(std::string(kNotYet));
}

}  // namespace brimlow::share
