// Registration with the agent: two seconds after the first same-user connection the host
// announces itself on the agent's socket and keeps a heartbeat.
//
// This form registers nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "stop_flag.hpp"

namespace mirel::pty_host {

struct RegisterMessage {
  std::string terminal_id;
  std::string host_instance_id;
  std::string workspace_id;
  uint32_t pid = 0;
  std::string shell;
  std::string cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint64_t scrollback_kb = 0;
  std::string version;
  std::string pipe_name;
  uint32_t wire_protocol_version = 1;
};

struct RegistrationBundle {
  RegisterMessage message;
  std::shared_ptr<StopFlag> stop;
};

// Starts the "reg-delay" thread; a failure to start it is ignored.
void start_reg_delay(RegistrationBundle bundle);

}  // namespace mirel::pty_host
