#include "shell/test_assets.hpp"

#include <brotli/encode.h>
#include <glib.h>

#include <stdexcept>

namespace brimlow::test {

TestAssets::TestAssets(std::vector<TestFile> files) : files_(std::move(files)) {
  for (const TestFile& f : files_) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(f.content.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(
            BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, f.content.size(),
            reinterpret_cast<const std::uint8_t*>(f.content.data()), &size, out.data())) {
      throw std::runtime_error("brotli failed");
    }
    out.resize(size);
    compressed_.push_back(std::move(out));
    if (f.mime == "text/javascript") digest_texts_.push_back(digest(f.content));
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    entries_.push_back({files_[i].key, files_[i].mime, compressed_[i], files_[i].content.size()});
  }
  for (const auto& d : digest_texts_) digests_.push_back(d);
  table_.entries = entries_;
  table_.script_digests = digests_;
}

std::string TestAssets::digest(std::string_view bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  guint8 raw[32];
  gsize len = sizeof raw;
  g_checksum_get_digest(sum, raw, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(raw, len);
  std::string text = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return text;
}

}  // namespace brimlow::test
