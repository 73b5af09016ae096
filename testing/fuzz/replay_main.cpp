// Runs a fuzz harness over the files of the folders given on its command line (its seed
// corpus and its past crash inputs), so that every build replays them as a test. A harness
// reports a failed check by aborting, as it does under the fuzzer.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

// The regular files of a folder, sorted; a missing folder has none.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t runs = 0;
  std::vector<uint8_t> input;
  for (int i = 1; i < argc; ++i) {
    for (const auto& path : files_in(argv[i])) {
      if (!read_file(path, input)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), input.size());
      // A block of exactly the input's size, so that a read past its end is caught.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size()]);
      std::copy(input.begin(), input.end(), exact.get());
      LLVMFuzzerTestOneInput(exact.get(), input.size());
      ++runs;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed\n", runs);
  // An empty corpus means the harness is not wired to its seeds.
  return runs == 0 ? 1 : 0;
}
