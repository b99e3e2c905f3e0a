#include "manifest/program_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "manifest/default_icon.hpp"
#include "manifest/stack_thread.hpp"
#include "platform/url/url.hpp"
#include "product.hpp"

namespace brimlow::manifest {
namespace {

constexpr std::string_view kDescription =
    "Lightweight cross-platform screenshot and annotation tool";
constexpr std::string_view kShortName = "brimlow";

// Base64 of the minisign public-key file that verifies update packages. Its secret half signs
// releases and is kept outside the repository.
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjQ3N0UyMUM0MkMyNzBDMgpSV1RDY01KQ0hPSj"
    "N0QmZOemtoZEVXNFRkcnV3L0ZBR0YrU054SlBhdmU2aDZYL01HWjQxb0FpOQo=";
static_assert(kUpdaterPublicKey.size() == 152);

constexpr std::string_view kInstallMode = "passive";

shell::WindowConfig settings_window() {
  auto window = shell::centered_window("main", "Brimlow Settings", 540, 720);
  window.min_width = 480;
  window.min_height = 560;
  window.visible = false;
  // A second start must show it at once, so its page stays loaded, in the process the overlays
  // renew after every session: the page costs little beside a process of its own.
  window.process = shell::PageProcess::kCapture;
  // Edits stay in the page until saved; closing the window keeps them for the next show.
  window.shown_renews_process = false;
  return window;
}

// Always one part more than there are separators, so empty parts show up as such.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits without a leading zero ("0" itself is fine).
bool is_number(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, is_digit) &&
         (part.size() == 1 || part.front() != '0');
}

bool is_identifier(std::string_view part) {
  return !part.empty() && std::ranges::all_of(part, [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// MAJOR.MINOR.PATCH, then optionally "-" pre-release identifiers and "+" build identifiers.
bool is_semantic_version(std::string_view text) {
  std::string_view build;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (!std::ranges::all_of(split(build, '.'), is_identifier)) return false;
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    const auto pre_release = split(text.substr(dash + 1), '.');
    text = text.substr(0, dash);
    const bool valid = std::ranges::all_of(pre_release, [](std::string_view part) {
      return is_identifier(part) && (!std::ranges::all_of(part, is_digit) || is_number(part));
    });
    if (!valid) return false;
  }
  const auto core = split(text, '.');
  return core.size() == 3 && std::ranges::all_of(core, is_number);
}

bool is_https_address(std::string_view text) {
  const auto url = platform::parse_absolute_url(text);
  return url && url->scheme == "https" && !url->host.empty() && url->user.empty() &&
         url->password.empty() && !url->query && !url->fragment;
}

// An address, or an address whose path ends in "/*" (any page under it).
bool is_address_pattern(std::string_view text) {
  if (text.ends_with("/*")) text.remove_suffix(1);
  return is_https_address(text);
}

}  // namespace

std::expected<void, std::string> validate_manifest(const shell::AppManifest& manifest) {
  if (!is_semantic_version(manifest.version)) {
    return std::unexpected(
        fmt::format("the application manifest has an invalid version \"{}\"", manifest.version));
  }
  for (const auto& endpoint : manifest.updater.endpoints) {
    if (!is_https_address(endpoint)) {
      return std::unexpected(
          fmt::format("the application manifest has an invalid address \"{}\"", endpoint));
    }
  }
  for (const auto& pattern : manifest.capability.open_url_scope) {
    if (!is_address_pattern(pattern)) {
      return std::unexpected(
          fmt::format("the application manifest has an invalid address \"{}\"", pattern));
    }
  }
  return {};
}

std::expected<shell::AppManifest, std::string> build_manifest(const shell::AssetTable& assets) {
  shell::AppManifest manifest;
  manifest.product_name = kProductName;
  manifest.version = kProductVersion;
  manifest.identifier = kProductIdentifier;
  manifest.description = kDescription;
  manifest.short_name = kShortName;
  manifest.windows.push_back(settings_window());
  manifest.content_security_policy = kContentSecurityPolicy;
  manifest.capability = page_capability();
  manifest.updater.endpoints = {std::string(kUpdateEndpoint)};
  manifest.updater.pubkey = kUpdaterPublicKey;
  manifest.updater.install_mode = kInstallMode;
  manifest.default_icon_rgba.assign(kDefaultIconRgba.begin(), kDefaultIconRgba.end());
  manifest.assets = assets;

  if (auto valid = validate_manifest(manifest); !valid) return std::unexpected(valid.error());
  return manifest;
}

std::expected<shell::AppManifest, std::string> build_manifest_on_big_stack(
    const shell::AssetTable& assets) {
  std::expected<shell::AppManifest, std::string> result;
  auto ran = run_with_stack(kManifestStackBytes, [&] { result = build_manifest(assets); });
  if (!ran) return std::unexpected(ran.error());
  return result;
}

}  // namespace brimlow::manifest
