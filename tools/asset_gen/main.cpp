// brimlow_asset_gen: packs a built page folder into C++ source for the program's asset table.
//
//   brimlow_asset_gen --dist DIR --source OUT.cpp --keywords OUT.gperf --lookup NAME.inc
//                     --namespace NS [--function NAME]
//
// The build runs gperf on OUT.gperf to make NAME.inc (beside OUT.cpp), which OUT.cpp includes.

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "emit.hpp"
#include "pack.hpp"

namespace {

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out.good();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "brimlow_asset_gen: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options{{"--function", "embedded_assets"}};
  const std::set<std::string> known = {"--dist",   "--source",    "--keywords",
                                       "--lookup", "--namespace", "--function"};
  if (argc % 2 == 0) return fail("every option takes a value");
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!known.contains(argv[i])) return fail(std::string("unknown option ") + argv[i]);
    options[argv[i]] = argv[i + 1];
  }
  for (const char* required : {"--dist", "--source", "--keywords", "--lookup", "--namespace"}) {
    if (!options.contains(required)) return fail(std::string("missing ") + required);
  }
  if (sodium_init() < 0) return fail("libsodium cannot start");

  auto assets = brimlow::tools::pack_folder(options["--dist"]);
  if (!assets) return fail(assets.error());

  const brimlow::tools::TableNames names{
      .name_space = options["--namespace"],
      .function = options["--function"],
      .lookup_include = options["--lookup"],
      .origin = options["--dist"],
  };
  if (!write_file(options["--source"], brimlow::tools::table_source(*assets, names))) {
    return fail("cannot write " + options["--source"]);
  }
  if (!write_file(options["--keywords"], brimlow::tools::lookup_keywords(*assets))) {
    return fail("cannot write " + options["--keywords"]);
  }
  return 0;
}
