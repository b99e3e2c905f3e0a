#pragma once
// Reads a built page folder into table entries: each file brotli-compressed under its absolute
// path, with its content type and, for scripts, the policy digest of its bytes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brimlow::tools {

struct PackedAsset {
  std::string key;   // "/assets/index-1a2b3c4d.js"
  std::string mime;  // "text/javascript"
  std::vector<std::uint8_t> brotli;
  std::size_t size = 0;
  bool is_script = false;
  std::string script_digest;                       // "'sha256-<base64>'" when a script
  std::vector<std::string> inline_script_digests;  // HTML pages only
};

// Every regular file under `dist`, ordered by key. Fails on a missing folder, a folder without
// "index.html", an unreadable file or a name the asset scheme cannot serve as it stands.
std::expected<std::vector<PackedAsset>, std::string> pack_folder(const std::filesystem::path& dist);

// The content type served for a file name's extension.
std::string_view content_type_for(std::string_view name);

// "'sha256-" + base64 of the SHA-256 of `bytes` + "'".
std::string policy_digest(std::string_view bytes);

// The bodies of the page's inline scripts (script elements without a src attribute), in order.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace brimlow::tools
