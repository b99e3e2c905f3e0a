/*
 * Packs a large reply into the deflate-strips body. strip_count decides how many consecutive
 * slices the bytes are cut into, and compress_strip turns each slice into its own zlib stream with
 * libdeflate. encode_deflate_strips runs those compressions through util::run_parts, then writes
 * the count, the length pairs and the streams into one buffer. One strip that cannot be compressed
 * fails the whole reply.
 */
#include "shell/strip_transport.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "util/thread.hpp"

namespace brimlow::shell {

namespace {

// libdeflate's fastest level: compression must cost less than the bytes it saves in transfer.
constexpr int kLevel = 1;
constexpr std::size_t kBytesPerStrip = std::size_t{512} << 10;
constexpr unsigned kMaxStrips = 8;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Runs on a helper thread, so it reports failure by an empty result instead of throwing.
std::optional<std::vector<std::uint8_t>> compress_strip(
    std::span<const std::uint8_t> slice) noexcept {
  try {
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(kLevel));
    if (!compressor) return std::nullopt;
    // Sized to libdeflate's worst case for this slice, so the stream has room; a return of 0 is
    // still treated as failure.
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor.get(), slice.size()));
    const std::size_t n = libdeflate_zlib_compress(compressor.get(), slice.data(), slice.size(),
                                                   out.data(), out.size());
    if (n == 0) return std::nullopt;
    out.resize(n);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Little-endian, as the body's format needs: 0x01020304 is written as 04 03 02 01.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace

unsigned strip_count(std::size_t size) {
  // Rounds up, then clamps: 0 bytes gives 1 strip, 1,048,577 bytes gives 3, and 5 MiB (10 by
  // division) gives 8.
  const std::size_t n = (size + kBytesPerStrip - 1) / kBytesPerStrip;
  return static_cast<unsigned>(std::clamp<std::size_t>(n, 1, kMaxStrips));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_deflate_strips(
    std::span<const std::uint8_t> bytes) {
  // Lengths travel as u32; a reply beyond 4 GiB is not something a page could hold anyway.
  if (bytes.size() > 0xffffffffu) return std::unexpected("the reply is too large");
  const unsigned n = strip_count(bytes.size());
  // Every slice but the last is `per` bytes, and the last also takes the remainder. For 1,048,577
  // bytes in 3 strips, per is 349,525 and the last slice is 349,527.
  const std::size_t per = bytes.size() / n;
  std::vector<std::span<const std::uint8_t>> slices;
  for (unsigned i = 0; i < n; ++i) {
    const std::size_t begin = per * i;
    const std::size_t end = i + 1 == n ? bytes.size() : begin + per;
    slices.push_back(bytes.subspan(begin, end - begin));
  }

  std::vector<std::optional<std::vector<std::uint8_t>>> results(n);
  // Each part writes only its own index, so the results keep the slice order without further
  // locking.
  util::run_parts(n, [&](std::size_t i) { results[i] = compress_strip(slices[i]); });
  std::vector<std::vector<std::uint8_t>> strips;
  for (auto& r : results) {
    if (!r) return std::unexpected("cannot compress the reply");
    strips.push_back(std::move(*r));
  }

  // 4 bytes of count plus 8 per strip for its length pair: 28 bytes of header for 3 strips.
  std::size_t total = 4 + 8 * std::size_t{n};
  for (const auto& s : strips) total += s.size();
  std::vector<std::uint8_t> body(total);
  put_u32(body.data(), n);
  std::size_t at = 4 + 8 * std::size_t{n};
  for (unsigned i = 0; i < n; ++i) {
    put_u32(body.data() + 4 + 8 * i, static_cast<std::uint32_t>(strips[i].size()));
    put_u32(body.data() + 8 + 8 * i, static_cast<std::uint32_t>(slices[i].size()));
    std::memcpy(body.data() + at, strips[i].data(), strips[i].size());
    at += strips[i].size();
  }
  return body;
}

}  // namespace brimlow::shell
