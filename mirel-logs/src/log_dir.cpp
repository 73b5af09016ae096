/*
 * Chooses the log folder by precedence and looks at the file system only when neither the flag nor
 * the environment decides. The one-argument resolve_log_dir collects this process's settings and
 * candidates; the other overload compares the candidates' log files. Reading the agent's
 * description is best effort: if it fails, that candidate is left out.
 */
#include "log_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mirel/support/dirs.hpp"
#include "mirel/support/utf8.hpp"

namespace mirel::logs {
namespace {

namespace fs = std::filesystem;

// The path's parts with empty ones (doubled or trailing separators) and inner "." left out.
std::vector<std::string> components(const fs::path& p) {
  // "/a//b/./c/" gives "/", "a", "b", "c". A leading "." is kept, so "./a" and "a" differ; ".."
  // and symbolic links are not resolved.
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

// "data_dir" of the running agent's description, joined with "logs"; nothing on any failure.
std::optional<fs::path> agent_logs(const fs::path& home) {
  std::ifstream in(home / ".mirel" / "agent.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  // With exceptions turned off, malformed text comes back as a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("data_dir");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const auto& dir = it->get_ref<const std::string&>();
  if (dir.empty()) return std::nullopt;
  return fs::path(dir) / "logs";
}

}  // namespace

std::vector<fs::path> candidate_log_dirs(const std::optional<fs::path>& home, const std::optional<fs::path>& agent_data) {
  std::vector<fs::path> found;
  // Compares by components but stores the path as first spelled. The linear search suits a list of
  // at most four.
  auto add = [&](fs::path p) {
    const auto parts = components(p);
    for (const auto& have : found) {
      if (components(have) == parts) return;
    }
    found.push_back(std::move(p));
  };
  if (home) {
    if (auto logs = agent_logs(*home)) add(*logs);
  }
  if (agent_data) {
    add(*agent_data / "stable" / "logs");
    add(*agent_data / "personal" / "logs");
    add(*agent_data / "logs");
  }
  return found;
}

fs::path resolve_log_dir(const std::optional<std::string>& flag, const char* env, const std::vector<fs::path>& candidates) {
  if (flag) return fs::path(*flag);
  if (env != nullptr && support::is_utf8(env)) return fs::path(env);
  if (candidates.empty()) return fs::path("./mirel-data/logs");
  const fs::path* best = nullptr;
  struct timespec best_time{};
  for (const auto& dir : candidates) {
    struct stat st{};
    // A folder whose log cannot be examined is passed over, not treated as an error.
    if (::stat((dir / "critical.jsonl").c_str(), &st) != 0) continue;
    // Seconds decide first, then nanoseconds: 100 s 9 ns beats 100 s 5 ns. The strict comparison
    // keeps the earlier candidate on a tie.
    const bool later = best == nullptr || st.st_mtim.tv_sec > best_time.tv_sec ||
                       (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec > best_time.tv_nsec);
    if (later) {
      best = &dir;
      best_time = st.st_mtim;
    }
  }
  return best != nullptr ? *best : candidates.front();
}

// Settles the flag and the environment before looking up the home folder or reading agent.json.
// The other overload then gets a null `env`, since the variable has already been ruled out.
fs::path resolve_log_dir(const std::optional<std::string>& flag) {
  if (flag) return fs::path(*flag);
  const char* env = std::getenv("MIREL_LOG_DIR");
  if (env != nullptr && support::is_utf8(env)) return fs::path(env);
  return resolve_log_dir(flag, nullptr,
                         candidate_log_dirs(support::home_dir(), support::app_data_dir(support::agent_data_id())));
}

}  // namespace mirel::logs
