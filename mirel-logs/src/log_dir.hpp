// Where the agent's critical log is: the folder the user names, else MIREL_LOG_DIR, else the
// candidate folder whose log changed last.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirel::logs {

// The candidate log folders in order: the running agent's `<data_dir>/logs` from
// <home>/.mirel/agent.json, then the agent data folder's stable/logs, personal/logs and logs.
// A folder already listed (the same components) is not listed again.
std::vector<std::filesystem::path> candidate_log_dirs(const std::optional<std::filesystem::path>& home,
                                                      const std::optional<std::filesystem::path>& agent_data);

// The log folder: `flag` (--log-dir) when given; else MIREL_LOG_DIR when it is set to valid
// UTF-8 (`env`, also when empty); else the candidate whose critical.jsonl has the latest
// modification time (the earlier candidate on a tie), or the first candidate when none has
// one, or ./mirel-data/logs when there are none.
std::filesystem::path resolve_log_dir(const std::optional<std::string>& flag, const char* env,
                                      const std::vector<std::filesystem::path>& candidates);

// resolve_log_dir with this process's environment, home and agent data folder.
std::filesystem::path resolve_log_dir(const std::optional<std::string>& flag);

}  // namespace mirel::logs
