#include "initial_command.hpp"

namespace mirel::pty_host {

std::shared_ptr<InitialCommand> InitialCommand::prepare(const std::string&, const std::string&) {
  return std::make_shared<InitialCommand>();
}

void InitialCommand::poll(bool, PtyWriteHandle&) {}

void InitialCommand::on_output(std::span<const uint8_t>, PtyWriteHandle&) {}

}  // namespace mirel::pty_host
