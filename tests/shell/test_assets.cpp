/*
 * Builds an asset table for tests from plain files. Each file's content is brotli-compressed and
 * kept beside it, and the SHA-256 digest of each JavaScript file is recorded. The table is filled
 * last, from vectors this object owns.
 */
#include "shell/test_assets.hpp"

#include <brotli/encode.h>
#include <glib.h>

#include <stdexcept>

namespace brimlow::test {

// Body layout: a little-endian u32 strip count n, then n pairs of u32 (compressed length, decoded
// length), then the n zlib streams back to back. Strips decode in parallel, each into its running
// offset, and a decoded length that differs from the header rejects the promise.
const char* const kInflateStripsScript = R"JS(
async function inflateStrips(buffer) {
  const view = new DataView(buffer);
  const n = view.getUint32(0, true);
  const strips = [];
  let at = 4 + 8 * n, total = 0;
  for (let i = 0; i < n; i++) {
    const packed = view.getUint32(4 + 8 * i, true), size = view.getUint32(8 + 8 * i, true);
    strips.push({ at, packed, size, offset: total });
    at += packed; total += size;
  }
  const out = new Uint8Array(total);
  await Promise.all(strips.map(async (s) => {
    const stream = new Blob([new Uint8Array(buffer, s.at, s.packed)]).stream()
      .pipeThrough(new DecompressionStream('deflate'));
    const bytes = new Uint8Array(await new Response(stream).arrayBuffer());
    if (bytes.length !== s.size) throw new Error('strip length mismatch');
    out.set(bytes, s.offset);
  }));
  return { buffer: out.buffer, strips: n };
}
)JS";

TestAssets::TestAssets(std::vector<TestFile> files) : files_(std::move(files)) {
  for (const TestFile& f : files_) {
    // Worst-case brotli size plus slack, so the encoder cannot run out of room.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(f.content.size()) + 16);
    // On entry `size` is the room available; the encoder overwrites it with the bytes it wrote,
    // and the resize below trims to that.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(
            BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, f.content.size(),
            reinterpret_cast<const std::uint8_t*>(f.content.data()), &size, out.data())) {
      throw std::runtime_error("brotli failed");
    }
    out.resize(size);
    compressed_.push_back(std::move(out));
    // Only files typed exactly "text/javascript" get a digest.
    if (f.mime == "text/javascript") digest_texts_.push_back(digest(f.content));
  }
  // The index i pairs each file with its compressed bytes, built in the loop above.
  for (std::size_t i = 0; i < files_.size(); ++i) {
    entries_.push_back({files_[i].key, files_[i].mime, compressed_[i], files_[i].content.size()});
  }
  // The views are taken only after digest_texts_ has stopped growing, so no reallocation can move
  // the strings under them.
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
  // 32 digest bytes become 44 base64 characters, wrapped in single quotes after the "sha256-"
  // prefix.
  std::string text = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return text;
}

}  // namespace brimlow::test
