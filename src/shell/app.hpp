#pragma once
// The application handle every area receives: the configuration folder, the managed states and
// (filled in by the GTK shell) windows, events and the event loop. Areas hold it by reference on
// the calling thread and by `AppHandle` (a shared clone) on threads they start.

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace brimlow::shell {

// Typed states shared by every thread. Each type is registered once and lives as long as the
// registry; the registry's own lock is held only for the lookup.
class StateRegistry {
 public:
  // Creates the state in place. Returns false (and builds nothing) when one of the type exists.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::make_shared<T>(std::forward<Args>(args)...);
    return true;
  }

  template <class T>
  T* try_state() {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  // "$XDG_CONFIG_HOME/com.brimlow", else "~/.config/com.brimlow"; an error when neither exists.
  virtual std::expected<std::filesystem::path, std::string> config_dir() const = 0;

  template <class T, class... Args>
  bool manage(Args&&... args) {
    return states_.manage<T>(std::forward<Args>(args)...);
  }
  template <class T>
  T* try_state() {
    return states_.try_state<T>();
  }
  // A state that the start-up registers before any caller can run; its absence is a bug.
  template <class T>
  T& state() {
    T* found = states_.try_state<T>();
    if (!found) {
      std::fprintf(stderr, "[brimlow] managed state %s used before it was registered\n",
                   typeid(T).name());
      std::abort();
    }
    return *found;
  }

 private:
  StateRegistry states_;
};

using AppHandle = std::shared_ptr<App>;

// The configuration folder from the environment, as the real shell resolves it.
std::expected<std::filesystem::path, std::string> resolve_config_dir();

// An application without windows, for tests and for code that runs before the shell exists.
class MemoryApp : public App {
 public:
  explicit MemoryApp(std::expected<std::filesystem::path, std::string> config_dir)
      : config_dir_(std::move(config_dir)) {}
  std::expected<std::filesystem::path, std::string> config_dir() const override {
    return config_dir_;
  }

 private:
  std::expected<std::filesystem::path, std::string> config_dir_;
};

}  // namespace brimlow::shell
