// Replacing a file atomically and durably: a temporary file beside the target gets the data
// and the mode, is flushed, renamed over the target, and the directory is flushed so the
// rename itself survives a crash. A reader sees the old file or the complete new one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "mirel/os/unique_fd.hpp"
#include "mirel/support/error.hpp"

namespace mirel::os::atomic_write {

using mirel::support::Error;

// Replaces the file at `path` with `data`, with exactly the permission bits `mode` whatever
// the umask. Missing parent directories are created. On failure the target is left as it
// was and no temporary file remains.
std::expected<void, Error> write_atomic_with_mode(const std::filesystem::path& path, std::span<const uint8_t> data,
                                                  mode_t mode);
// The same with mode 0600.
std::expected<void, Error> write_atomic_secure(const std::filesystem::path& path, std::span<const uint8_t> data);

// Removes the temporary files that writes into `dir` left behind when their writer died
// part-way (regular files named like ours, ".tmp" and six letters or digits). Only a writer that
// owns `dir` may call it, when no write of its own is under way. Errors are ignored.
void remove_stale_temporaries(const std::filesystem::path& dir);

// Flushes an open file to stable storage.
std::expected<void, Error> sync_file(int fd);
// Renames `from` over `to` in one atomic step.
std::expected<void, Error> persist(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes the directory that holds `path` ("." for a bare name) so that a rename or a new
// entry in it is durable. Errors are ignored here; see sync_directory.
void sync_parent_dir(const std::filesystem::path& path);
// Opens `dir`, flushes it to stable storage and closes it; every error is returned.
std::expected<void, Error> sync_directory(const std::filesystem::path& dir);

namespace detail {

// The steps of a write, in order, for tests that stop a writer part-way.
enum class Step { Create, Write, Flush, Rename, DirectoryFlush };
using StepObserver = std::function<void(Step)>;

// write_atomic_with_mode with an observer called just before each step.
std::expected<void, Error> write_atomic_observed(const std::filesystem::path& path, std::span<const uint8_t> data,
                                                 mode_t mode, const StepObserver& observer);

}  // namespace detail

}  // namespace mirel::os::atomic_write
