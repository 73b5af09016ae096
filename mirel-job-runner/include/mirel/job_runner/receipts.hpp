// Writing the runner's receipts: pretty JSON, replaced atomically with mode 0600, and the
// directory flushed so the new entry is durable.
#pragma once

#include <expected>
#include <filesystem>

#include "mirel/protocol/job.hpp"
#include "mirel/support/error.hpp"

namespace mirel::job_runner::receipts {

std::expected<void, mirel::support::Error> write_receipt(const std::filesystem::path& path,
                                                         const mirel::protocol::job::JobRunnerReceipt& receipt);
std::expected<void, mirel::support::Error> write_receipt(const std::filesystem::path& path,
                                                         const mirel::protocol::job::JobExitReceipt& receipt);

}  // namespace mirel::job_runner::receipts
