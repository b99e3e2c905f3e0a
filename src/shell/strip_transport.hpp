#pragma once
// Large raw IPC replies travel compressed: WebKit moves custom-scheme replies at about 30 MB/s, so
// fewer bytes is the only lever. The page's IPC client restores the exact bytes.
//
// Body ("deflate-strips"; integers are little-endian u32): strip count N; N pairs (compressed
// length, uncompressed length); the N strips back to back. Each strip is a complete zlib stream
// of a consecutive slice of the original bytes, in order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimlow::shell {

// Raw replies from this size on are sent compressed.
inline constexpr std::size_t kCompressedReplyThreshold = std::size_t{1} << 20;
inline constexpr std::string_view kStripEncodingHeader = "X-Brimlow-Encoding";
inline constexpr std::string_view kStripEncoding = "deflate-strips";

// How many strips `size` bytes are cut into: one per 512 KiB, at most 8.
unsigned strip_count(std::size_t size);

// Compresses the strips in parallel (one thread each) and returns the whole body. Blocks.
std::expected<std::vector<std::uint8_t>, std::string> encode_deflate_strips(
    std::span<const std::uint8_t> bytes);

}  // namespace brimlow::shell
