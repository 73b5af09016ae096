#include "mirel/job_runner/receipts.hpp"

#include "mirel/os/atomic_write.hpp"
#include "mirel/support/encoding.hpp"

namespace mirel::job_runner::receipts {
namespace {

namespace aw = mirel::os::atomic_write;
using mirel::support::Error;

std::expected<void, Error> write_text(const std::filesystem::path& path, const std::string& text) {
  if (auto r = aw::write_atomic_secure(path, mirel::support::bytes_of(text)); !r) return r;
  // Unlike the atomic write itself, a receipt reports a failed directory flush: the agent
  // must be able to rely on a receipt that the runner believes written.
  return aw::sync_directory(path.parent_path());
}

}  // namespace

std::expected<void, Error> write_receipt(const std::filesystem::path& path,
                                         const mirel::protocol::job::JobRunnerReceipt& receipt) {
  return write_text(path, mirel::protocol::job::write_pretty(receipt));
}

std::expected<void, Error> write_receipt(const std::filesystem::path& path,
                                         const mirel::protocol::job::JobExitReceipt& receipt) {
  return write_text(path, mirel::protocol::job::write_pretty(receipt));
}

}  // namespace mirel::job_runner::receipts
