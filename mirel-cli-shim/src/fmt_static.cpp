// The formatting library compiled into the shim itself, so the program links fully static:
// every tool launch pays for the shim's own start, and a static program skips the dynamic
// loader and the C++ runtime's shared library altogether.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace {
// The one entry the libraries below call; referencing it makes this file define it.
[[gnu::used]] std::string (*const keep_vformat)(fmt::string_view, fmt::format_args) = &fmt::vformat;
}  // namespace
