#pragma once
// A desktop notification: a short message the desktop shows for a while on its own.

#include <expected>
#include <string>

namespace brimlow::platform {

// Asks the session's notification service to show `summary` and `body`, waiting at most about
// two seconds. Error: the bus's or the service's message (no session bus, no service running).
// Blocks: not for the main thread.
std::expected<void, std::string> show_desktop_notification(const std::string& app_name,
                                                           const std::string& summary,
                                                           const std::string& body);

}  // namespace brimlow::platform
