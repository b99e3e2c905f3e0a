#pragma once
// The one way the program writes a file: whole or not at all, never a partial file under its
// final name, and on the disk before the write counts as done.
//
// The bytes go to a file without a final name (an unnamed O_TMPFILE file, else a temporary
// sibling), are flushed to the disk, and only then get their name (rename, or linkat /
// renameat2 RENAME_NOREPLACE where an existing file must not be replaced); the folder is flushed
// last. A failed write leaves the target as it was and no temporary behind. The program ignores
// SIGXFSZ (ignore_file_size_signal), so a file size limit fails the write instead of ending the
// program.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimlow::platform {

enum class Existing {
  kReplace,  // an existing file of the name is replaced
  kKeep,     // an existing file of the name stays, and the write fails with "{} already exists"
};

struct FileWrite {
  mode_t mode = 0600;       // of a new file, less the umask unless `exact_mode`
  bool exact_mode = false;  // the mode as given, whatever the umask (a program, a desktop entry)
  // Missing folders are created private (0700); otherwise the folder must exist.
  bool create_private_folders = false;
  Existing existing = Existing::kReplace;
};

// Writes `bytes` as `target`. Writes of one target within the process run one after another.
// With Existing::kReplace a symbolic link at `target` stays: the file at the end of its links is
// replaced, in that file's own folder.
// Errors: "cannot write {target}: {reason}" (the reason names a folder that could not be
// created), or "{target} already exists" with Existing::kKeep.
std::expected<void, std::string> write_file_durably(const std::filesystem::path& target,
                                                    std::string_view bytes,
                                                    const FileWrite& how = {});

// The names to try, from n = 1 on; none when there is no further name.
using NameSequence = std::function<std::optional<std::string>(int n)>;

// Writes `bytes` as a new file in the existing `folder` under the first name of `names` that
// no file has, and gives its path; none when every name is taken. Never replaces a file, and
// racing writers (in this process or another) never share one. Errors: "cannot create {file}:
// {reason}" or "cannot write {file}: {reason}" with the first name.
std::expected<std::optional<std::filesystem::path>, std::string> write_unique_file_durably(
    const std::filesystem::path& folder, const NameSequence& names, std::string_view bytes,
    mode_t mode = 0666);

// Writes every byte to `fd`, repeating interrupted and partial writes. Gives the error text when
// the system refuses or a write stores nothing.
std::optional<std::string> write_all(int fd, std::string_view bytes);

// Flushes the folder's entries to the disk, so that a file just renamed into it keeps its name
// after a power loss. Fails with the errno of the open or the flush.
std::expected<void, int> flush_folder(const std::filesystem::path& folder);
// For tests: every later flush_folder fails with `code` (0: flushes again). A failing flush
// cannot be had from a real folder on demand.
void fail_folder_flushes_for_test(int code);

// Makes a file size limit fail writes with EFBIG instead of ending the process. Once, at start.
void ignore_file_size_signal();

}  // namespace brimlow::platform
