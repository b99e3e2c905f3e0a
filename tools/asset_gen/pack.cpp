/*
 * Packs a built page folder into table entries. pack_folder walks every regular file and joins its
 * relative path components into a slash-led key. It reads the bytes, picks a content type by
 * extension and brotli-compresses them at the highest quality. It records SHA-256 policy digests
 * for scripts and for each inline script of HTML pages. Any name outside a URL-safe character set
 * aborts the whole pack, and the result is sorted by key.
 */
#include "pack.hpp"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

namespace brimlow::tools {
namespace {

struct TypeOfExtension {
  std::string_view extension;
  std::string_view mime;
};

// Matched by suffix in this order, and the first match wins; a name with no listed extension falls
// back to kUnknownType.
constexpr TypeOfExtension kContentTypes[] = {
    {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
    {".css", "text/css"},          {".svg", "image/svg+xml"},  {".png", "image/png"},
    {".json", "application/json"}, {".woff2", "font/woff2"},
};
constexpr std::string_view kUnknownType = "application/octet-stream";

// Text-like types get brotli's text mode; every other type gets the generic mode.
bool is_text_type(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
}

// Names are served as they stand (no percent-decoding), so only characters that need no escaping
// in a URL path are accepted.
bool is_servable_name(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  return std::ranges::all_of(component, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '~' || c == '@' || c == '+';
  });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that cannot be opened leaves the stream failed without eof, and this is reported as
  // unreadable.
  if (!in.good() && !in.eof()) return std::unexpected("cannot read " + path.string());
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> compress(std::string_view bytes,
                                                               std::string_view mime) {
  // BrotliEncoderMaxCompressedSize gives the worst-case output size. out_size goes in as the
  // capacity and comes back as the number of bytes written, and the buffer is shrunk to that.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t out_size = out.size();
  const BrotliEncoderMode mode = is_text_type(mime) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_size,
                             out.data())) {
    return std::unexpected(std::string("brotli compression failed"));
  }
  out.resize(out_size);
  return out;
}

}  // namespace

std::string_view content_type_for(std::string_view name) {
  for (const auto& [extension, mime] : kContentTypes) {
    if (name.ends_with(extension)) return mime;
  }
  return kUnknownType;
}

// Hashes the raw bytes and base64-encodes them with the standard alphabet, giving the quoted form
// of a CSP hash source.
std::string policy_digest(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  // The size includes the terminating NUL that sodium_bin2base64 writes, so text.data() can be
  // read as a C string.
  std::array<char,
             sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)>
      text{};
  sodium_bin2base64(text.data(), text.size(), hash.data(), hash.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text.data()) + "'";
}

// Searches a lowercased copy so that tags and attributes match in any case. The returned views
// point into the original html, which must outlive them.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::string lower(html.size(), '\0');
  std::ranges::transform(html, lower.begin(), ascii_lower);

  std::vector<std::string_view> bodies;
  std::size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    // 7 is the length of "<script".
    std::size_t i = pos + 7;
    if (i >= lower.size()) break;
    if (lower[i] != '>' && lower[i] != '/' && !is_html_space(lower[i])) {
      pos = i;  // "<scripting>" or similar: not a script element
      continue;
    }
    // Walk the start tag to its '>', skipping quoted attribute values, noting a src attribute.
    bool has_src = false;
    char quote = 0;
    for (; i < lower.size(); ++i) {
      const char c = lower[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      } else if (is_html_space(lower[i - 1]) && lower.compare(i, 3, "src") == 0) {
        const char next = i + 3 < lower.size() ? lower[i + 3] : '>';
        has_src = has_src || next == '=' || next == '>' || next == '/' || is_html_space(next);
      }
    }
    // An unterminated start tag, or a missing closing tag, ends the scan, and that script is not
    // collected.
    if (i >= lower.size()) break;
    const std::size_t body = i + 1;
    const std::size_t end = lower.find("</script", body);
    if (end == std::string::npos) break;
    if (!has_src) bodies.push_back(html.substr(body, end - body));
    // 8 is the length of "</script", so the search resumes just after the closing tag's name.
    pos = end + 8;
  }
  return bodies;
}

std::expected<std::vector<PackedAsset>, std::string> pack_folder(
    const std::filesystem::path& dist) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dist, ec)) {
    return std::unexpected("no page folder at " + dist.string());
  }
  if (!std::filesystem::is_regular_file(dist / "index.html", ec)) {
    return std::unexpected("the page folder " + dist.string() + " has no index.html");
  }

  std::vector<PackedAsset> assets;
  // Errors from constructing or advancing the iterator land in ec; the loop stops, and the error
  // is reported after it.
  for (auto it = std::filesystem::recursive_directory_iterator(dist, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // For example, dist/assets/app.js gives the components "assets" and "app.js" and the key
    // "/assets/app.js".
    const std::filesystem::path relative = it->path().lexically_relative(dist);
    std::string key;
    for (const auto& component : relative) {
      const std::string name = component.string();
      if (!is_servable_name(name)) {
        return std::unexpected("cannot serve the file name " + relative.string());
      }
      key += "/" + name;
    }

    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected(bytes.error());

    PackedAsset asset;
    asset.key = std::move(key);
    // The type comes from the key, so the last component's extension decides it.
    asset.mime = content_type_for(asset.key);
    asset.size = bytes->size();
    auto packed = compress(*bytes, asset.mime);
    if (!packed) return std::unexpected(packed.error() + " for " + relative.string());
    asset.brotli = std::move(*packed);
    asset.is_script = asset.mime == "text/javascript";
    // Digests are taken over the uncompressed bytes, which are the bytes the page actually runs.
    if (asset.is_script) asset.script_digest = policy_digest(*bytes);
    if (asset.mime == "text/html") {
      for (std::string_view script : inline_scripts(*bytes)) {
        asset.inline_script_digests.push_back(policy_digest(script));
      }
    }
    assets.push_back(std::move(asset));
  }
  if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());

  // The key order makes the generated table independent of the order in which the directory was
  // listed.
  std::ranges::sort(assets, {}, &PackedAsset::key);
  return assets;
}

}  // namespace brimlow::tools
