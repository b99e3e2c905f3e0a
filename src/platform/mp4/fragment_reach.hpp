#pragma once
// How far a fragmented MP4 that another process is writing reaches on its own stamps: read from
// its boxes as they come, without decoding or even reading its media.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace brimlow::platform {

// Follows one file of one track (the recorder's parts). Each call reads only the boxes added
// since the last; a box that is not complete yet is read again next time.
class FragmentReach {
 public:
  explicit FragmentReach(std::filesystem::path path) : path_(std::move(path)) {}
  // Where the samples of the last complete fragment (its header and its data both written) end,
  // in seconds, as a player reads the file's stamps (its edit list applied); none while the file
  // holds no complete fragment or cannot be read. A file laid out otherwise than a fragmented MP4
  // stops the reading where it goes wrong, keeping what was read before.
  std::optional<double> update();

 private:
  bool read_header_box(const std::uint8_t* data, std::size_t size);
  bool read_fragment(const std::uint8_t* data, std::size_t size);

  std::filesystem::path path_;
  std::uint64_t next_ = 0;  // where the next top-level box starts
  bool broken_ = false;
  bool have_header_ = false;
  std::uint32_t track_id_ = 0;
  std::uint32_t track_scale_ = 0;
  std::uint32_t default_duration_ = 0;    // of a sample, from the header's defaults
  double shift_ = 0;                      // seconds the edit list adds to the decode times
  std::optional<std::uint64_t> pending_;  // a fragment's end, counted once its data is complete
  std::optional<double> reach_;
};

}  // namespace brimlow::platform
