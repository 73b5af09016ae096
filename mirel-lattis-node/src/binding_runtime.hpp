// The binding layer's own runtime: a process-wide pool of worker threads ("lattis-node")
// running the futures behind Promises, separate from the core's runtime. Built on first
// use and never destroyed, so that a future may still finish while an environment is
// torn down.
#pragma once

#include <asio/any_io_executor.hpp>

namespace mirel::lattis_node {

// Throws std::runtime_error when no worker can be started.
asio::any_io_executor binding_executor();

// At process exit the host destroys static objects and unloads library state while the
// detached workers of both runtimes may still run (a finalizer at environment teardown
// releases an endpoint whose close then runs on the core runtime). Called at module
// registration, this arranges that at exit, before any static object registered earlier
// is destroyed, every worker of both runtimes (those that were built) finishes its
// current handler and then waits for good. Registering more than once does nothing.
void park_runtimes_at_exit();

}  // namespace mirel::lattis_node
