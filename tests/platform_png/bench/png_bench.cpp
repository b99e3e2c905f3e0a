// Hand-run benchmark of PNG encoder settings on a real screen image (not a test; prints medians).
//   png_bench IMAGE.rgba WIDTH HEIGHT [OUT_DIR]
// IMAGE.rgba is raw RGBA rows, e.g. written by `screen_bench --dump` on a screen with windows and
// text. Each row: our writer (level / row filter / strips), and libpng for comparison. "to file"
// is encode plus writing the file into OUT_DIR (default /tmp), closed, not synced.

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/png/png.hpp"
#include "platform/png/png_writer_settings.hpp"
#include "support/bench_timing.hpp"

namespace {

using namespace brimlow::platform;
using Clock = std::chrono::steady_clock;
using brimlow::test::median;
using brimlow::test::since;

// Collects libpng's output in memory, so its encode time, like ours, includes no file writing.
struct PngSink {
  std::vector<std::uint8_t> bytes;
};

// A negative level or filter set leaves libpng's default in place; any libpng error gives an empty
// vector, which the table then shows as size 0 and NO.
std::vector<std::uint8_t> libpng_encode(const std::vector<std::uint8_t>& rgba, int w, int h,
                                        int level, int filters) {
  PngSink sink;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // libpng jumps back here on an error raised inside any later libpng call.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return {};
  }
  // The write callback appends each piece to the sink; the flush callback does nothing because the
  // bytes are already in memory.
  png_set_write_fn(
      p, &sink,
      [](png_structp s, png_bytep d, png_size_t n) {
        auto* out = static_cast<PngSink*>(png_get_io_ptr(s));
        out->bytes.insert(out->bytes.end(), d, d + n);
      },
      [](png_structp) {});
  png_set_IHDR(p, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (level >= 0) png_set_compression_level(p, level);
  if (filters >= 0) png_set_filter(p, 0, filters);
  png_write_info(p, info);
  // Rows are read as tightly packed, width times 4 bytes apart.
  for (int y = 0; y < h; ++y) png_write_row(p, rgba.data() + std::size_t(y) * w * 4);
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return sink.bytes;
}

// Loops because write may take only part of the buffer; it stops on an error or a zero write and
// reports whether every byte went out.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IMAGE.rgba WIDTH HEIGHT [OUT_DIR]\n", argv[0]);
    return 2;
  }
  const int w = std::atoi(argv[2]);
  const int h = std::atoi(argv[3]);
  const std::string out_dir = argc > 4 ? argv[4] : "/tmp";
  // The size is computed in size_t, so a large width times height times 4 is not limited to int.
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  std::ifstream in(argv[1], std::ios::binary);
  // A file shorter than width times height times 4 bytes fails here and ends the run.
  if (!in.read(reinterpret_cast<char*>(rgba.data()), static_cast<std::streamsize>(rgba.size()))) {
    std::fprintf(stderr, "cannot read %zu bytes from %s\n", rgba.size(), argv[1]);
    return 1;
  }
  constexpr int kRuns = 11;
  std::printf("%dx%d RGBA, %d runs each, medians\n", w, h, kRuns);
  std::printf(
      "| encoder | encode ms | to file ms | size KB | decodes equal |\n|---|---|---|---|---|\n");
  // Both timings start at the same instant, so the file figure includes the encode. Only the last
  // run's output is decoded and compared with the input.
  auto run = [&](const std::string& name,
                 const std::function<std::vector<std::uint8_t>()>& encode) {
    std::vector<double> encode_ms, file_ms;
    std::vector<std::uint8_t> png;
    // Every run overwrites the same file, so the out dir holds one output at most.
    const std::string path = out_dir + "/png_bench_out.png";
    for (int i = 0; i < kRuns; ++i) {
      const auto t = Clock::now();
      png = encode();
      encode_ms.push_back(since(t));
      write_file(path, png);
      file_ms.push_back(since(t));
    }
    // The comparison with the input holds only if the decoder returns tightly packed rows.
    auto decoded = decode_png(png);
    std::printf("| %s | %.1f | %.1f | %zu | %s |\n", name.c_str(), median(encode_ms),
                median(file_ms), png.size() / 1024,
                decoded && decoded->rgba == rgba ? "yes" : "NO");
    std::fflush(stdout);
  };
  using png_writer::RowFilter;
  // Indexed by RowFilter's integer value, so this order must match the enum's.
  const char* filter_names[] = {"none", "sub", "up", "adaptive"};
  auto ours = [&](int level, RowFilter filter, unsigned strips) {
    const std::string name = "ours: level " + std::to_string(level) + ", filter " +
                             filter_names[static_cast<int>(filter)] + ", " +
                             std::to_string(strips) + " strip" + (strips > 1 ? "s" : "");
    run(name, [&] {
      // A failed encode gives an empty vector, shown as size 0 and NO.
      return png_writer::encode_with(rgba, w, h, std::size_t(w) * 4, {level, filter, strips})
          .value_or(std::vector<std::uint8_t>{});
    });
  };
  // The two public efforts come first, in bold in the markdown table.
  for (auto effort : {PngEffort::kFast, PngEffort::kCompact}) {
    run(effort == PngEffort::kFast ? "**encode_png kFast**" : "**encode_png kCompact**", [&] {
      return encode_png(rgba, w, h, std::size_t(w) * 4, effort)
          .value_or(std::vector<std::uint8_t>{});
    });
  }
  // Level 1 with each row filter, on one strip and on eight.
  for (RowFilter f : {RowFilter::kNone, RowFilter::kSub, RowFilter::kUp, RowFilter::kAdaptive}) {
    ours(1, f, 1);
    ours(1, f, 8);
  }
  // The higher levels with the adaptive filter and with none, all on eight strips.
  for (int level : {3, 6, 9}) {
    ours(level, RowFilter::kAdaptive, 8);
    ours(level, RowFilter::kNone, 8);
  }
  ours(6, RowFilter::kAdaptive, 4);
  ours(6, RowFilter::kAdaptive, 1);
  // Passing -1 for both leaves libpng's own level and filter choice.
  run("libpng default (level 6, adaptive)", [&] { return libpng_encode(rgba, w, h, -1, -1); });
  run("libpng level 1, filter none", [&] { return libpng_encode(rgba, w, h, 1, PNG_FILTER_NONE); });
  run("libpng level 1, filter sub", [&] { return libpng_encode(rgba, w, h, 1, PNG_FILTER_SUB); });
  return 0;
}
