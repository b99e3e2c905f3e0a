#pragma once
// The application manifest compiled into the program: package facts, the declared settings
// window, the pages' security policy, the capability, the updater configuration and the default
// icon, built around the embedded asset table. Nothing of it is read from disk at run time.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "shell/app_manifest.hpp"

namespace brimlow::manifest {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'";
static_assert(kContentSecurityPolicy.size() == 158);

// The start-up builds the manifest on a thread with this much stack.
inline constexpr std::size_t kManifestStackBytes = std::size_t{8} << 20;

// The manifest around `assets`. Fails only on an internal inconsistency (an invalid version or
// address text), which the caller treats as a fatal start-up error.
std::expected<shell::AppManifest, std::string> build_manifest(const shell::AssetTable& assets);

// build_manifest on a thread of its own with kManifestStackBytes of stack, waited for. Also fails
// when that thread cannot be started.
std::expected<shell::AppManifest, std::string> build_manifest_on_big_stack(
    const shell::AssetTable& assets);

// The checks build_manifest makes: the version is a semantic version; every updater endpoint is
// an https address and every open-URL pattern one, optionally followed by "/*".
std::expected<void, std::string> validate_manifest(const shell::AppManifest& manifest);

// The one capability of the pages: which windows it covers and the shell operations it grants.
shell::Capability page_capability();

}  // namespace brimlow::manifest
