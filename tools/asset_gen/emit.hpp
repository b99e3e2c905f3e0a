#pragma once
// Writes the packed assets as C++ source: the compressed bytes, the entry table, the digests and
// the keyword file from which gperf makes the perfect-hash lookup.

#include <string>
#include <vector>

#include "pack.hpp"

namespace brimlow::tools {

struct TableNames {
  std::string name_space;      // "brimlow::manifest"
  std::string function;        // "embedded_assets": returns const shell::AssetTable&
  std::string lookup_include;  // gperf's output, included by the table source
  std::string origin;          // the page folder, named in the file's heading
};

// The table source. It includes `lookup_include`, which gperf makes from `lookup_keywords`.
std::string table_source(const std::vector<PackedAsset>& assets, const TableNames& names);

// gperf input: every key with its index in the entry table.
std::string lookup_keywords(const std::vector<PackedAsset>& assets);

}  // namespace brimlow::tools
