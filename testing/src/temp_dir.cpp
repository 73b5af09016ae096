/*
 * Gives a test its own directory under /tmp, deleted with the object, and reads whole files into
 * strings.
 */
#include "mirel/testing/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace mirel::testing {

TempDir::TempDir() {
  // Short paths: Unix socket paths must fit in 108 bytes.
  std::string tmpl = "/tmp/mirel-t.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With the ec overload, a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace mirel::testing
