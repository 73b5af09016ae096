// The binding layer's own runtime: a process-wide pool of worker threads ("lattis-node")
// running the futures behind Promises, separate from the core's runtime. Built on first
// use and never destroyed, so that a future may still finish while an environment is
// torn down.
#pragma once

#include <asio/any_io_executor.hpp>

namespace mirel::lattis_node {

// Throws std::runtime_error when no worker can be started.
asio::any_io_executor binding_executor();

}  // namespace mirel::lattis_node
