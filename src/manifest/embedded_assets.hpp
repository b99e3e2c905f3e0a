#pragma once
// The pages packed into the program when it was built (library brimlow_assets).

#include "shell/app_manifest.hpp"

namespace brimlow::manifest {

const shell::AssetTable& embedded_assets();

}  // namespace brimlow::manifest
