#pragma once
// Facts about the product that every area reuses.

#include <string_view>

namespace brimlow {

inline constexpr std::string_view kProductName = "Brimlow";
inline constexpr std::string_view kProductVersion = "1.2.1";
inline constexpr std::string_view kProductIdentifier = "com.brimlow";

// The maker's share service; normalisation falls back to it.
inline constexpr std::string_view kDefaultUploadServer = "https://share.brimlow.app";
// The maker's site: the only place the pages may open in the browser.
inline constexpr std::string_view kSiteUrl = "https://brimlow.app";
// Where a user gets a new version by hand; the pages' DOWNLOAD_URL (web/src/api.ts) holds the
// same address.
inline constexpr std::string_view kDownloadPageUrl = "https://brimlow.app/download";
// The version manifest the updater reads.
inline constexpr std::string_view kUpdateEndpoint = "https://updates.brimlow.app/version.json";

}  // namespace brimlow
