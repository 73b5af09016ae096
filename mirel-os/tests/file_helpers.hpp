// Small file helpers for the OS utility tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "mirel/testing/temp_dir.hpp"

namespace mirel::os::testing {

using mirel::testing::read_file;
using mirel::testing::TempDir;

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// Names in `dir` that begin with ".tmp", the atomic write's temporary files.
inline int count_temp_files(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tmp")) ++n;
  return n;
}

}  // namespace mirel::os::testing
