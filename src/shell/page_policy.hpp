#pragma once
// The rules the shell applies to its pages: the content security policy it serves, which shell
// operations a window may call, and which addresses a page may open in the browser.

#include <span>
#include <string>
#include <string_view>

#include "shell/app_manifest.hpp"

namespace brimlow::shell {

inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kAppBase = "app://localhost/";
inline constexpr std::string_view kIpcBase = "ipc://localhost/";

// The policy with each digest ("'sha256-…'") added to its script-src directive.
std::string policy_with_digests(std::string_view policy, std::span<const std::string_view> digests);

// True for addresses under the app origin.
bool is_app_url(std::string_view url);

// The window's label matches one of the capability's patterns (an exact label, or a prefix
// followed by "*").
bool window_in_capability(const Capability& capability, std::string_view label);
// The window may call the shell operation `operation` ("window.set_focus", ...).
bool operation_granted(const Capability& capability, std::string_view label,
                       std::string_view operation);
// The address may be opened: it matches a pattern of the URL scope (same scheme, host and port,
// no user info; a pattern ending in "/*" admits every page under it).
bool url_in_scope(const Capability& capability, std::string_view url);

}  // namespace brimlow::shell
