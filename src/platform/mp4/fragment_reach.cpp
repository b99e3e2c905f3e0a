/*
 * Follows a fragmented MP4 that is still growing, picking up each call at the first top-level box
 * it has not finished. update() reads every complete top-level box. A moov goes to
 * read_header_box, which keeps the first track's id, its timescales, the edit-list shift and the
 * default sample duration. A moof goes to read_fragment, which sums that track's sample durations
 * from the fragment's decode time into pending_. The next mdat turns pending_ into reach_, in
 * seconds. Any layout error sets broken_, and from then on update returns the last reach without
 * reading.
 */
#include "platform/mp4/fragment_reach.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace brimlow::platform {
namespace {

// A box's header or payload larger than this is no box of a recorder's header or fragment.
constexpr std::uint64_t kLargestReadBox = 16u << 20;

// Big-endian: bytes 00 00 01 00 give 256.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// The boxes inside a box's payload, one at a time.
class Boxes {
 public:
  Boxes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The next box: its type and payload; false at the end or at a box that does not fit.
  bool next(std::string_view& type, const std::uint8_t*& payload, std::size_t& length) {
    // A box starts with a 4-byte size and a 4-byte type; size 1 means a 64-bit size follows, size
    // 0 that the box runs to the end of the data.
    if (at_ + 8 > size_) return false;
    std::uint64_t box = be32(data_ + at_);
    std::size_t header = 8;
    if (box == 1) {
      if (at_ + 16 > size_) return false;
      box = be64(data_ + at_ + 8);
      header = 16;
    } else if (box == 0) {
      box = size_ - at_;
    }
    // Compared against the room left rather than adding to at_, so a huge 64-bit size cannot
    // overflow; a size below its header is refused.
    if (box < header || box > size_ - at_) return false;
    type = std::string_view(reinterpret_cast<const char*>(data_ + at_ + 4), 4);
    payload = data_ + at_ + header;
    length = static_cast<std::size_t>(box) - header;
    at_ += static_cast<std::size_t>(box);
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The payload of the first box of `type` directly inside `data`.
bool find_box(const std::uint8_t* data, std::size_t size, std::string_view type,
              const std::uint8_t*& payload, std::size_t& length) {
  Boxes boxes(data, size);
  std::string_view each;
  // A failed search leaves payload and length at the last box read, so callers go by the return
  // value only.
  while (boxes.next(each, payload, length)) {
    if (each == type) return true;
  }
  return false;
}

// The timescale of an `mvhd` or `mdhd` payload; 0 when it is cut.
std::uint32_t timescale(const std::uint8_t* p, std::size_t length) {
  if (length < 4) return 0;
  // After the version byte and 3 flag bytes come the creation and modification times, 4 bytes each
  // in version 0 (timescale at 12) or 8 in version 1 (at 20).
  const std::size_t at = p[0] == 1 ? 20 : 12;
  return length >= at + 4 ? be32(p + at) : 0;
}

}  // namespace

bool FragmentReach::read_header_box(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  if (!find_box(data, size, "mvhd", p, n)) return false;
  const std::uint32_t movie_scale = timescale(p, n);
  const std::uint8_t* trak = nullptr;
  std::size_t trak_size = 0;
  // A zero movie timescale is refused because it divides empty-edit durations below; only the
  // first trak is read.
  if (movie_scale == 0 || !find_box(data, size, "trak", trak, trak_size)) return false;
  if (!find_box(trak, trak_size, "tkhd", p, n) || n < 4) return false;
  // The track's id follows two times of 4 bytes each, or of 8 in version 1.
  const std::size_t id_at = p[0] == 1 ? 20 : 12;
  if (n < id_at + 4) return false;
  track_id_ = be32(p + id_at);
  const std::uint8_t* mdia = nullptr;
  std::size_t mdia_size = 0;
  if (!find_box(trak, trak_size, "mdia", mdia, mdia_size)) return false;
  if (!find_box(mdia, mdia_size, "mdhd", p, n)) return false;
  track_scale_ = timescale(p, n);
  if (track_scale_ == 0) return false;
  // The edit list: empty edits put the track's start later; the first edit that shows media
  // starts at `media_time` of the track.
  shift_ = 0;
  const std::uint8_t* edts = nullptr;
  std::size_t edts_size = 0;
  if (find_box(trak, trak_size, "edts", edts, edts_size) &&
      find_box(edts, edts_size, "elst", p, n) && n >= 8) {
    const bool wide = p[0] == 1;
    const std::uint32_t count = be32(p + 4);
    const std::size_t entry = wide ? 20 : 12;
    // Stops at the last entry that fits in the payload, whatever count claims; an entry is
    // duration, media time and 4 bytes of rate.
    for (std::uint32_t i = 0; i < count && 8 + (i + 1) * entry <= n; ++i) {
      const std::uint8_t* e = p + 8 + i * entry;
      const std::uint64_t duration = wide ? be64(e) : be32(e);
      const std::int64_t media =
          wide ? static_cast<std::int64_t>(be64(e + 8)) : static_cast<std::int32_t>(be32(e + 4));
      // Example: movie scale 1000, an empty edit of 500, then media time 1024 at track scale 1024,
      // gives shift 0.5 - 1.0 = -0.5 s.
      if (media == -1) {
        shift_ += static_cast<double>(duration) / movie_scale;
      } else {
        shift_ -= static_cast<double>(media) / track_scale_;
        break;
      }
    }
  }
  const std::uint8_t* mvex = nullptr;
  std::size_t mvex_size = 0;
  if (find_box(data, size, "mvex", mvex, mvex_size)) {
    Boxes boxes(mvex, mvex_size);
    std::string_view type;
    while (boxes.next(type, p, n)) {
      // trex holds version and flags, track id at 4, description index at 8 and default sample
      // duration at 12.
      if (type == "trex" && n >= 16 && be32(p + 4) == track_id_) default_duration_ = be32(p + 12);
    }
  }
  return true;
}

bool FragmentReach::read_fragment(const std::uint8_t* data, std::size_t size) {
  Boxes trafs(data, size);
  std::string_view type;
  const std::uint8_t* traf = nullptr;
  std::size_t traf_size = 0;
  while (trafs.next(type, traf, traf_size)) {
    if (type != "traf") continue;
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    // Fragments of other tracks are skipped.
    if (!find_box(traf, traf_size, "tfhd", p, n) || n < 8 || be32(p + 4) != track_id_) continue;
    const std::uint32_t tfhd_flags = be32(p) & 0xffffff;
    std::uint32_t duration = default_duration_;
    // Optional fields precede the default duration: base data offset (8 bytes, flag 1) and
    // description index (4, flag 2); flags 0x0A give at = 12.
    std::size_t at = 8 + ((tfhd_flags & 0x01) ? 8 : 0) + ((tfhd_flags & 0x02) ? 4 : 0);
    if ((tfhd_flags & 0x08) != 0) {
      if (n < at + 4) return false;
      duration = be32(p + at);
    }
    if (!find_box(traf, traf_size, "tfdt", p, n) || n < 8) return false;
    // Version 1 holds a 64-bit decode time; a cut one counts from 0.
    std::uint64_t end = p[0] == 1 ? (n >= 12 ? be64(p + 4) : 0) : be32(p + 4);
    Boxes runs(traf, traf_size);
    while (runs.next(type, p, n)) {
      if (type != "trun" || n < 8) continue;
      const std::uint32_t flags = be32(p) & 0xffffff;
      const std::uint32_t count = be32(p + 4);
      // Past count come an optional data offset (flag 1) and first-sample flags (flag 4), then
      // per-sample records of up to four 4-byte fields, the duration first when flag 0x100 is set.
      std::size_t field = 8 + ((flags & 0x01) ? 4 : 0) + ((flags & 0x04) ? 4 : 0);
      const std::size_t per_sample = 4 * (((flags & 0x100) ? 1 : 0) + ((flags & 0x200) ? 1 : 0) +
                                          ((flags & 0x400) ? 1 : 0) + ((flags & 0x800) ? 1 : 0));
      // Example: flags 0x301 and count 3 give field 12 and per_sample 8, so the payload needs 36
      // bytes; with no per-sample fields each sample takes the default duration.
      if (per_sample != 0 && (n - std::min(n, field)) / per_sample < count) return false;
      for (std::uint32_t i = 0; i < count; ++i) {
        end += (flags & 0x100) ? be32(p + field) : duration;
        field += per_sample;
      }
    }
    // Only the first of the track's fragments in this moof counts, and it waits until its data box
    // follows.
    pending_ = end;
    return true;
  }
  // A moof with no fragment of the track leaves pending_ as it was.
  return true;
}

std::optional<double> FragmentReach::update() {
  if (broken_) return reach_;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reach_;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return reach_;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::vector<std::uint8_t> box;
  // next_ moves only past complete boxes, so a box cut at the file's end is read again next call.
  while (next_ + 8 <= size) {
    std::uint8_t head[16];
    // 16 bytes cover a 64-bit size; near the end fewer come back, which is enough unless the size
    // is 1, checked next.
    if (::pread(fd, head, 16, static_cast<off_t>(next_)) < 8) break;
    std::uint64_t length = be32(head);
    std::uint64_t header = 8;
    if (length == 1) {
      if (next_ + 16 > size) break;
      length = be64(head + 8);
      header = 16;
    }
    if (length < header) {
      broken_ = true;  // size 0 ("to the end") is never written to a file that grows
      break;
    }
    if (length > size - next_) break;  // still being written
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "moov" || type == "moof") {
      if (length - header > kLargestReadBox) {
        broken_ = true;
        break;
      }
      box.resize(static_cast<std::size_t>(length - header));
      if (::pread(fd, box.data(), box.size(), static_cast<off_t>(next_ + header)) !=
          static_cast<ssize_t>(box.size())) {
        break;
      }
      if (type == "moov") {
        have_header_ = read_header_box(box.data(), box.size());
        if (!have_header_) broken_ = true;
      } else if (have_header_ && !read_fragment(box.data(), box.size())) {
        broken_ = true;
      }
      if (broken_) break;
    } else if (type == "mdat" && pending_) {
      // Example: pending 96000 at track scale 48000 with shift -0.5 gives 1.5 s.
      reach_ = shift_ + static_cast<double>(*pending_) / track_scale_;
      pending_.reset();
    }
    next_ += length;
  }
  ::close(fd);
  return reach_;
}

}  // namespace brimlow::platform
