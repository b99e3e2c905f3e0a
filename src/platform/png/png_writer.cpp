// A PNG writer for large RGBA screen images. A 4K image is 33 MB of rows: one zlib stream over
// them takes most of 100 ms on one core, so the rows are cut into strips that are filtered and
// deflated on their own threads and joined into one zlib stream, as parallel gzip does: every
// strip but the last ends with a sync flush (byte aligned, not final), each strip starts with
// the previous strip's last 32 KiB as its dictionary, and the Adler-32 sums are combined.

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/png/png.hpp"
#include "platform/png/png_writer_settings.hpp"
#include "util/thread.hpp"

namespace brimlow::platform {

namespace png_writer {

namespace {

constexpr std::size_t kBytesPerPixel = 4;
constexpr std::size_t kWindowBytes = 32 * 1024;  // deflate's window
// Below this much raw image per strip, a thread costs more than it saves.
constexpr std::size_t kMinStripBytes = 512 * 1024;
constexpr std::size_t kMaxChunkData = std::size_t{1} << 30;

std::string failure(std::string_view why) { return fmt::format("png encode failed: {}", why); }

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// Sum of the bytes read as signed values, without sign: the usual measure of a filtered row.
std::uint64_t cost(const std::uint8_t* bytes, std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += bytes[i] < 128 ? bytes[i] : 256 - bytes[i];
  return sum;
}

// Filters rows into a reused buffer: [filter type][filtered bytes].
class RowFilterer {
 public:
  RowFilterer(RowFilter filter, std::size_t row_bytes) : filter_(filter), row_bytes_(row_bytes) {
    const std::size_t candidates = filter == RowFilter::kAdaptive ? 4 : 1;
    for (std::size_t i = 0; i < candidates; ++i) rows_[i].resize(row_bytes + 1);
  }

  // `prior` is the row above, or nullptr for the first row of the image.
  const std::vector<std::uint8_t>& filter(const std::uint8_t* raw, const std::uint8_t* prior) {
    switch (filter_) {
      case RowFilter::kNone:
        rows_[0][0] = 0;
        std::memcpy(rows_[0].data() + 1, raw, row_bytes_);
        return rows_[0];
      case RowFilter::kSub: sub(raw, rows_[0].data()); return rows_[0];
      case RowFilter::kUp: up(raw, prior, rows_[0].data()); return rows_[0];
      case RowFilter::kAdaptive: break;
    }
    sub(raw, rows_[0].data());
    up(raw, prior, rows_[1].data());
    average(raw, prior, rows_[2].data());
    paeth_row(raw, prior, rows_[3].data());
    std::size_t best = 0;
    std::uint64_t best_cost = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint64_t c = cost(rows_[i].data() + 1, row_bytes_);
      if (c < best_cost) {
        best_cost = c;
        best = i;
      }
    }
    return rows_[best];
  }

 private:
  void sub(const std::uint8_t* raw, std::uint8_t* out) const {
    out[0] = 1;
    for (std::size_t i = 0; i < row_bytes_; ++i) {
      const std::uint8_t left = i >= kBytesPerPixel ? raw[i - kBytesPerPixel] : 0;
      out[i + 1] = static_cast<std::uint8_t>(raw[i] - left);
    }
  }
  void up(const std::uint8_t* raw, const std::uint8_t* prior, std::uint8_t* out) const {
    out[0] = 2;
    for (std::size_t i = 0; i < row_bytes_; ++i) {
      out[i + 1] = static_cast<std::uint8_t>(raw[i] - (prior ? prior[i] : 0));
    }
  }
  void average(const std::uint8_t* raw, const std::uint8_t* prior, std::uint8_t* out) const {
    out[0] = 3;
    for (std::size_t i = 0; i < row_bytes_; ++i) {
      const int left = i >= kBytesPerPixel ? raw[i - kBytesPerPixel] : 0;
      const int above = prior ? prior[i] : 0;
      out[i + 1] = static_cast<std::uint8_t>(raw[i] - ((left + above) >> 1));
    }
  }
  void paeth_row(const std::uint8_t* raw, const std::uint8_t* prior, std::uint8_t* out) const {
    out[0] = 4;
    for (std::size_t i = 0; i < row_bytes_; ++i) {
      const int left = i >= kBytesPerPixel ? raw[i - kBytesPerPixel] : 0;
      const int above = prior ? prior[i] : 0;
      const int corner = prior && i >= kBytesPerPixel ? prior[i - kBytesPerPixel] : 0;
      out[i + 1] = static_cast<std::uint8_t>(raw[i] - paeth(left, above, corner));
    }
  }

  RowFilter filter_;
  std::size_t row_bytes_;
  std::array<std::vector<std::uint8_t>, 4> rows_;
};

// The rows from a buffer (`pixels`, `stride` bytes apart) or made by `source`.
struct Image {
  const std::uint8_t* pixels;
  std::uint32_t width;
  std::uint32_t height;
  std::size_t stride;
  const PngRows* source = nullptr;
  std::size_t row_bytes() const { return std::size_t{width} * kBytesPerPixel; }
};

// One strip's view of the rows. Made rows go into two buffers that take turns, so the row asked
// for last stays valid beside the new one: ask for the row above first, then the row itself.
class RowReader {
 public:
  explicit RowReader(const Image& image) : image_(image) {
    if (image.source) {
      for (auto& buffer : buffers_) buffer.resize(image.row_bytes());
    }
  }
  const std::uint8_t* row(std::uint32_t y) {
    if (!image_.source) return image_.pixels + y * image_.stride;
    for (std::size_t i = 0; i < 2; ++i) {
      if (held_[i] == y) {
        last_ = i;
        return buffers_[i].data();
      }
    }
    last_ = 1 - last_;
    (*image_.source)(y, buffers_[last_].data());
    held_[last_] = y;
    return buffers_[last_].data();
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  const Image& image_;
  std::array<std::vector<std::uint8_t>, 2> buffers_;
  std::array<std::uint64_t, 2> held_ = {kNone, kNone};
  std::size_t last_ = 1;
};

struct Strip {
  std::uint32_t first_row = 0;
  std::uint32_t end_row = 0;
  bool last = false;
  std::vector<std::uint8_t> deflated;
  uLong adler = 1;
  uLong filtered_length = 0;
  std::string error;
};

// Raw deflate of one strip's filtered rows.
void deflate_strip(const Image& image, const WriterSettings& settings, Strip& strip) {
  z_stream z{};
  if (deflateInit2(&z, settings.zlib_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    strip.error = "zlib could not start";
    return;
  }
  RowFilterer filterer(settings.filter, image.row_bytes());
  const std::size_t filtered_row = image.row_bytes() + 1;
  RowReader reader(image);
  // The row and the one above it, the one above asked for first.
  auto filter_row = [&](std::uint32_t y) -> const std::vector<std::uint8_t>& {
    const std::uint8_t* prior = y == 0 ? nullptr : reader.row(y - 1);
    return filterer.filter(reader.row(y), prior);
  };

  // The tail of the previous strip, filtered exactly as that strip filters it.
  if (strip.first_row > 0) {
    const std::uint32_t rows = static_cast<std::uint32_t>(
        std::min<std::size_t>(strip.first_row, (kWindowBytes + filtered_row - 1) / filtered_row));
    std::vector<std::uint8_t> tail;
    tail.reserve(rows * filtered_row);
    for (std::uint32_t y = strip.first_row - rows; y < strip.first_row; ++y) {
      const auto& f = filter_row(y);
      tail.insert(tail.end(), f.begin(), f.end());
    }
    const std::size_t keep = std::min(tail.size(), kWindowBytes);
    deflateSetDictionary(&z, tail.data() + tail.size() - keep, static_cast<uInt>(keep));
  }

  std::vector<std::uint8_t>& out = strip.deflated;
  out.resize(
      std::max<std::size_t>(64 * 1024, (strip.end_row - strip.first_row) * filtered_row / 16));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  auto grow = [&] {
    const std::size_t used = out.size() - z.avail_out;
    out.resize(out.size() * 2);
    z.next_out = out.data() + used;
    z.avail_out = static_cast<uInt>(out.size() - used);
  };
  auto feed = [&](const std::uint8_t* bytes, std::size_t n, int flush) -> bool {
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(n);
    for (;;) {
      if (z.avail_out == 0) grow();
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return false;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) {
        return true;
      }
    }
  };

  for (std::uint32_t y = strip.first_row; y < strip.end_row; ++y) {
    const auto& f = filter_row(y);
    strip.adler = adler32(strip.adler, f.data(), static_cast<uInt>(f.size()));
    strip.filtered_length += static_cast<uLong>(f.size());
    if (!feed(f.data(), f.size(), Z_NO_FLUSH)) {
      strip.error = "zlib failed";
      break;
    }
  }
  // Not final: the next strip's blocks follow. A sync flush ends on a byte boundary.
  if (strip.error.empty() && !feed(nullptr, 0, strip.last ? Z_FINISH : Z_SYNC_FLUSH)) {
    strip.error = "zlib failed";
  }
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24),
                                 static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), bytes, bytes + 4);
}

// One chunk made of the concatenated parts.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
               std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t length = 0;
  for (auto part : parts) length += part.size();
  put_u32(out, static_cast<std::uint32_t>(length));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  const uLong crc = crc32(0, out.data() + type_at, static_cast<uInt>(out.size() - type_at));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

WriterSettings settings_for(PngEffort effort) {
  // Measured with tests/platform_png/bench on a 4K screen of windows and text: on such content
  // unfiltered rows compress both faster and smaller than filtered ones (level 6 adaptive: 604 KB
  // in 155 ms; unfiltered: 571 KB in 25-40 ms). Eight strips take a quarter to a third of the
  // time of one.
  switch (effort) {
    case PngEffort::kFast: return {.zlib_level = 1, .filter = RowFilter::kNone, .max_strips = 8};
    case PngEffort::kCompact: return {.zlib_level = 6, .filter = RowFilter::kNone, .max_strips = 8};
  }
  return {};
}

namespace {

std::expected<void, std::string> check_size(std::uint32_t width, std::uint32_t height,
                                            const WriterSettings& settings) {
  constexpr std::uint32_t kPngMaxSide = 0x7fffffffu;
  if (width == 0 || height == 0) return std::unexpected(failure("the image is empty"));
  if (width > kPngMaxSide || height > kPngMaxSide) {
    return std::unexpected(failure("the image is too large"));
  }
  if (settings.zlib_level < 0 || settings.zlib_level > 9) {
    return std::unexpected(failure("no such compression level"));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_image(const Image& image,
                                                                   const WriterSettings& settings);

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_with(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
    std::size_t stride, const WriterSettings& settings) {
  if (auto ok = check_size(width, height, settings); !ok) return std::unexpected(ok.error());
  const std::size_t row_bytes = std::size_t{width} * kBytesPerPixel;
  if (stride < row_bytes) return std::unexpected(failure("rows are shorter than the image width"));
  if (stride > (std::numeric_limits<std::size_t>::max() - row_bytes) / height ||
      rgba.size() < (height - 1) * stride + row_bytes) {
    return std::unexpected(failure("the pixel buffer is smaller than the image"));
  }
  return encode_image(Image{rgba.data(), width, height, stride}, settings);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rows_with(
    const PngRows& rows, std::uint32_t width, std::uint32_t height,
    const WriterSettings& settings) {
  if (auto ok = check_size(width, height, settings); !ok) return std::unexpected(ok.error());
  if (!rows) return std::unexpected(failure("no rows"));
  return encode_image(Image{nullptr, width, height, 0, &rows}, settings);
}

namespace {

std::expected<std::vector<std::uint8_t>, std::string> encode_image(const Image& image,
                                                                   const WriterSettings& settings) {
  const std::uint32_t width = image.width;
  const std::uint32_t height = image.height;
  const std::size_t row_bytes = image.row_bytes();

  const std::size_t by_size = std::max<std::size_t>(1, row_bytes * height / kMinStripBytes);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count =
      std::min<std::size_t>({by_size, std::max(1u, std::min(settings.max_strips, cores)), height});
  std::vector<Strip> strips(count);
  for (std::size_t i = 0; i < count; ++i) {
    strips[i].first_row = static_cast<std::uint32_t>(height * i / count);
    strips[i].end_row = static_cast<std::uint32_t>(height * (i + 1) / count);
    strips[i].last = i + 1 == count;
  }

  util::run_parts(count, [&](std::size_t i) { deflate_strip(image, settings, strips[i]); });

  uLong adler = 1;
  std::size_t deflated = 0;
  for (const Strip& s : strips) {
    if (!s.error.empty()) return std::unexpected(failure(s.error));
    adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.filtered_length));
    deflated += s.deflated.size();
  }

  std::vector<std::uint8_t> png;
  png.reserve(deflated + 64 + 12 * (count + deflated / kMaxChunkData));
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  png.insert(png.end(), std::begin(kSignature), std::end(kSignature));

  std::vector<std::uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  // Bit depth 8, colour type 6 (RGBA), deflate, adaptive filtering method, no interlace.
  header.insert(header.end(), {8, 6, 0, 0, 0});
  put_chunk(png, "IHDR", {header});

  // zlib header: deflate with a 32 KiB window, no preset dictionary (0x78 0x01 passes the check).
  static constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};
  std::vector<std::uint8_t> trailer;
  put_u32(trailer, static_cast<std::uint32_t>(adler));
  for (std::size_t i = 0; i < count; ++i) {
    std::span<const std::uint8_t> data = strips[i].deflated;
    bool first_piece = i == 0;
    do {
      const auto piece = data.first(std::min(data.size(), kMaxChunkData));
      data = data.subspan(piece.size());
      const bool last_piece = i + 1 == count && data.empty();
      put_chunk(
          png, "IDAT",
          {first_piece ? std::span<const std::uint8_t>(kZlibHeader)
                       : std::span<const std::uint8_t>(),
           piece,
           last_piece ? std::span<const std::uint8_t>(trailer) : std::span<const std::uint8_t>()});
      first_piece = false;
    } while (!data.empty());
    std::vector<std::uint8_t>().swap(strips[i].deflated);
  }
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace

}  // namespace png_writer

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> rgba,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::size_t stride,
                                                                 PngEffort effort) {
  return png_writer::encode_with(rgba, width, height, stride, png_writer::settings_for(effort));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const PngRows& rows,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 PngEffort effort) {
  return png_writer::encode_rows_with(rows, width, height, png_writer::settings_for(effort));
}

}  // namespace brimlow::platform
