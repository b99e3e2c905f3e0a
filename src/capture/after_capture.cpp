#include "capture/after_capture.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "capture/capture.hpp"
#include "capture/grab.hpp"
#include "capture/internal.hpp"
#include "platform/png/png.hpp"
#include "settings/file_io.hpp"
#include "settings/save_folder.hpp"
#include "settings/settings_file.hpp"
#include "util/thread.hpp"

namespace brimlow::capture {

namespace {

std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_png_extension(std::string_view extension) {
  return extension.size() == 3 &&
         std::equal(extension.begin(), extension.end(), "png", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

enum class Existing { kReplace, kKeep };

// Moves `from` onto `to`; with kKeep it fails with EEXIST instead of replacing a file.
int place_file(const std::filesystem::path& from, const std::filesystem::path& to,
               Existing existing) {
  if (existing == Existing::kReplace) return ::rename(from.c_str(), to.c_str());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without a no-replace rename: a hard link refuses an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
}

// A new file beside `target`, open for writing; -1 with errno set when none could be made.
int open_sibling(const std::filesystem::path& target, std::filesystem::path& made) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    made = target;
    made.replace_filename(fmt::format(".brimlow-{}-{}.tmp", ::getpid(), counter++));
    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Written into a temporary sibling and then moved into place, so a failed write never leaves a
// truncated file where an existing one was.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes,
                                                  Existing existing) {
  const std::string shown = settings::path_to_text(target);
  std::filesystem::path temporary;
  const int fd = open_sibling(target, temporary);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot write {}: {}", shown, settings::os_error_text(errno)));
  }
  auto failed = settings::write_all(
      fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!failed && ::fsync(fd) != 0) failed = settings::os_error_text(errno);
  if (::close(fd) != 0 && !failed) failed = settings::os_error_text(errno);
  if (!failed && place_file(temporary, target, existing) == 0) return {};
  const int code = errno;
  ::unlink(temporary.c_str());
  if (failed) return std::unexpected(fmt::format("cannot write {}: {}", shown, *failed));
  if (code == EEXIST) return std::unexpected(fmt::format("{} already exists", shown));
  return std::unexpected(fmt::format("cannot write {}: {}", shown, settings::os_error_text(code)));
}

std::shared_ptr<const std::vector<std::uint8_t>> share_bytes(std::span<const std::uint8_t> png) {
  return std::make_shared<const std::vector<std::uint8_t>>(png.begin(), png.end());
}

}  // namespace

std::expected<void, std::string> copy_png_to_clipboard(
    shell::App& app, std::shared_ptr<const std::vector<std::uint8_t>> png, PngOrigin origin) {
  if (!png) return std::unexpected("clipboard write failed: no image");
  // The clipboard serves the PNG's own bytes; one from a page must prove to be an image first.
  if (origin == PngOrigin::kPage) {
    if (auto decoded = platform::decode_png(*png); !decoded) return std::unexpected(decoded.error());
  }
  auto& clipboard = detail::services(app).clipboard;
  if (!clipboard) return std::unexpected("clipboard write failed: no clipboard");
  if (auto set = clipboard->set_png(std::move(png)); !set) {
    return std::unexpected(fmt::format("clipboard write failed: {}", set.error()));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> write_png_file(
    shell::App& app, std::span<const std::uint8_t> png,
    const std::optional<std::filesystem::path>& path) {
  if (!path) {
    const settings::Settings snapshot = settings::settings_snapshot(app);
    return settings::write_unique_file(settings::save_folder(app), snapshot.file_prefix, "png",
                                       png);
  }
  std::filesystem::path target = *path;
  // The dialog asked before a file the user named was replaced; not so for the name with
  // ".png" added, which is never replaced.
  Existing existing = Existing::kReplace;
  if (auto extension = extension_of(target)) {
    if (!is_png_extension(*extension)) {
      return std::unexpected(
          fmt::format("{} is not a .png file", settings::path_to_text(target)));
    }
  } else {
    target += ".png";
    existing = Existing::kKeep;
  }
  if (target.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(settings::os_error_text(error));
  }
  if (auto written = write_whole_file(target, png, existing); !written) {
    return std::unexpected(written.error());
  }
  return target;
}

std::expected<void, std::string> run_after_capture(shell::AppHandle app,
                                                   std::vector<std::uint8_t> png,
                                                   std::optional<util::Anchor> anchor,
                                                   const UploadStarter& upload) {
  const settings::Settings snapshot = settings::settings_snapshot(*app);
  switch (snapshot.after_capture) {
    case settings::AfterCapture::kEditor: {
      AppState& st = detail::state(*app);
      {
        std::lock_guard lock(st.pending_png_mutex);
        st.pending_png = std::make_shared<const std::vector<std::uint8_t>>(std::move(png));
      }
      return open_editor_window(*app);
    }
    case settings::AfterCapture::kClipboard: {
      auto copied = copy_png_to_clipboard(
          *app, std::make_shared<const std::vector<std::uint8_t>>(std::move(png)),
          PngOrigin::kOwnEncoder);
      if (!copied) return copied;
      detail::emit_capture_done(*app, "clipboard");
      return {};
    }
    case settings::AfterCapture::kSave: {
      auto saved = write_png_file(*app, png, std::nullopt);
      if (!saved) return std::unexpected(saved.error());
      if (snapshot.copy_on_save) {
        auto copied = copy_png_to_clipboard(
            *app, std::make_shared<const std::vector<std::uint8_t>>(std::move(png)),
            PngOrigin::kOwnEncoder);
        if (!copied) return copied;
      }
      detail::emit_capture_done(*app, settings::path_to_text(*saved));
      return {};
    }
    case settings::AfterCapture::kUpload: {
      UploadStarter start = upload;
      if (!start) {
        if (const CaptureLinks* links = app->try_state<CaptureLinks>()) start = links->upload;
      }
      if (!start) return std::unexpected(std::string("sharing is not available"));
      return util::start_thread("the upload", [start = std::move(start), app, png = std::move(png),
                                               anchor]() mutable {
        start(std::move(app), std::move(png), anchor);
      });
    }
  }
  return {};
}

std::expected<std::string, std::string> save_png(shell::App& app,
                                                 std::span<const std::uint8_t> png) {
  const settings::Settings snapshot = settings::settings_snapshot(app);
  auto saved = write_png_file(app, png, std::nullopt);
  if (!saved) return std::unexpected(saved.error());
  const std::string path = settings::path_to_text(*saved);
  detail::debug("saved {} ({} bytes)", path, png.size());
  if (snapshot.copy_on_save) {
    if (auto copied = copy_png_to_clipboard(app, share_bytes(png), PngOrigin::kPage); !copied) {
      return std::unexpected(copied.error());
    }
  }
  return path;
}

std::expected<void, std::string> copy_png(shell::App& app, std::span<const std::uint8_t> png) {
  return copy_png_to_clipboard(app, share_bytes(png), PngOrigin::kPage);
}

void quick_fullscreen_capture(shell::AppHandle app) {
  AppState& st = detail::state(*app);
  std::uint64_t session = 0;
  {
    // A number of its own: a late cancel naming an earlier session leaves it alone, and its
    // own end below cannot take down a session that started after a reset.
    std::lock_guard lifecycle(st.lifecycle_mutex);
    if (st.active.exchange(true)) return;
    session = st.session_counter.fetch_add(1) + 1;
  }
  std::optional<std::string> failure;
  {
    auto captures = capture_all_monitors(*app);
    if (!captures) {
      failure = captures.error();
    } else {
      auto primary = std::find_if(captures->begin(), captures->end(),
                                  [](const MonitorCapture& c) { return c.info.primary; });
      const MonitorCapture& chosen = primary == captures->end() ? captures->front() : *primary;
      const RgbaImage& image = chosen.image;
      auto png = platform::encode_png(*image.pixels, image.width, image.height,
                                      std::size_t{image.width} * 4, platform::PngEffort::kFast);
      if (!png) {
        failure = png.error();
      } else if (auto done = run_after_capture(app, std::move(*png), std::nullopt); !done) {
        failure = done.error();
      }
    }
  }  // the images are freed here, before the reset
  (void)reset_capture_session_if(*app, session);
  if (failure) detail::report_capture_error(*app, *failure);
}

}  // namespace brimlow::capture
