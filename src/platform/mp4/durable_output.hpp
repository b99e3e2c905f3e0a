#pragma once
// A file that libavformat writes beside its final name, put in place only once it is on the
// disk: the file is flushed, renamed over the target and the folder flushed. Until then the
// target stays as it was, and a file that is not put in place is removed. Internal to this layer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

struct AVIOContext;

namespace brimlow::platform::libav {

class DurableOutput {
 public:
  // Creates ".{name}.XXXXXX.joining" beside `target`, its middle random: two writes of one
  // target never share a file. Fails with the errno of the creation.
  static std::expected<std::unique_ptr<DurableOutput>, int> create(
      const std::filesystem::path& target);
  // Removes the files that writes of `target` cut short left beside it (the older fixed name
  // ".{name}.joining" among them). Only for a target no write is under way for.
  static void remove_leftovers(const std::filesystem::path& target);
  ~DurableOutput();
  DurableOutput(const DurableOutput&) = delete;
  DurableOutput& operator=(const DurableOutput&) = delete;

  // Seekable, for a muxer's `pb` (with AVFMT_FLAG_CUSTOM_IO); owned by this object.
  AVIOContext* io() const { return io_; }
  // The errno of the first write or seek that failed; 0 while none has.
  int error() const { return error_; }

  struct Placed {
    // The errno of the folder's flush, which failed: the name may not survive a power loss.
    // 0 when it was flushed.
    int folder_error = 0;
  };
  // Writes out what the context holds, flushes the file to the disk, renames it over the target
  // and flushes the folder. Fails with the errno of the step that failed before the rename; the
  // file is then removed, and the target left as it was. Once renamed, the file is in place:
  // a folder that could not be flushed is told in `Placed`.
  std::expected<Placed, int> place();

 private:
  DurableOutput(int fd, std::filesystem::path file, std::filesystem::path target)
      : fd_(fd), file_(std::move(file)), target_(std::move(target)) {}
  struct Callbacks;  // libavformat's calls into the file
  friend struct Callbacks;
  int fail(int code);
  void write_behind();

  int fd_;
  std::filesystem::path file_;
  std::filesystem::path target_;
  AVIOContext* io_ = nullptr;
  int error_ = 0;
  bool placed_ = false;
  std::int64_t position_ = 0;  // where the next write goes
  std::int64_t started_ = 0;   // the disk was asked to write what comes before
};

}  // namespace brimlow::platform::libav
