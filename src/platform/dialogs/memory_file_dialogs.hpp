#pragma once
// File dialogs without a display, for tests: they answer what the test set and record what they
// were asked.

#include <mutex>
#include <utility>
#include <vector>

#include "platform/dialogs/dialogs.hpp"

namespace brimlow::platform {

class MemoryFileDialogs final : public FileDialogs {
 public:
  // The answer of the next dialogs: a path, nothing (the user cancels) or an error text.
  void answer(std::expected<std::optional<std::filesystem::path>, std::string> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<SaveDialogRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      const SaveDialogRequest& request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    return answer_;
  }

 private:
  mutable std::mutex mutex_;
  std::expected<std::optional<std::filesystem::path>, std::string> answer_{std::nullopt};
  std::vector<SaveDialogRequest> requests_;
};

}  // namespace brimlow::platform
