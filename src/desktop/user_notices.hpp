#pragma once
// How the user hears of what no window can show (the program: a desktop notification).

#include <functional>
#include <string>

namespace brimlow::desktop {

// A managed state; without it such news reaches standard error alone.
struct UserNotices {
  std::function<void(const std::string& summary, const std::string& body)> tell;
};

}  // namespace brimlow::desktop
