#pragma once
// An asset table built at test time, as the build's generator would: brotli-compressed files and
// the SHA-256 digests of the scripts.

#include <string>
#include <string_view>
#include <vector>

#include "shell/app_manifest.hpp"

namespace brimlow::test {

struct TestFile {
  std::string key;   // "/index.html"
  std::string mime;  // "text/html"
  std::string content;
};

// A page-side decoder of the shell's compressed raw replies ("deflate-strips"):
// `async function inflateStrips(buffer)` resolves with { buffer, strips }.
extern const char* const kInflateStripsScript;

class TestAssets {
 public:
  explicit TestAssets(std::vector<TestFile> files);
  TestAssets(const TestAssets&) = delete;
  TestAssets& operator=(const TestAssets&) = delete;

  // Valid as long as this object lives.
  const shell::AssetTable& table() const { return table_; }

  // "'sha256-<base64>'" of `bytes`.
  static std::string digest(std::string_view bytes);

 private:
  std::vector<TestFile> files_;
  std::vector<std::vector<std::uint8_t>> compressed_;
  std::vector<shell::Asset> entries_;
  std::vector<std::string> digest_texts_;
  std::vector<std::string_view> digests_;
  shell::AssetTable table_;
};

}  // namespace brimlow::test
