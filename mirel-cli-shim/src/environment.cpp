/*
 * Keeps a process environment as "NAME=value" strings that can be looked up, edited and turned
 * into the array that exec expects. current() copies the strings, so edits do not reach the
 * process's own environment. Views from get() and pointers from pointers() refer to the stored
 * strings and must not be used after a later set() or remove().
 */
#include "mirel/cli_shim/environment.hpp"

#include <algorithm>

extern char** environ;

namespace mirel::cli_shim {
namespace {

// The "=" must follow the name directly: "PATH" matches "PATH=/bin" but not "PATHS=/bin".
bool has_name(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

Environment Environment::current() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return Environment(std::move(entries));
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (has_name(entry, name)) return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

void Environment::remove(std::string_view name) {
  std::erase_if(entries_, [&](const std::string& entry) { return has_name(entry, name); });
}

// Removing first drops every duplicate of the name. The value must not be a view into this same
// object, because the removal would invalidate it.
void Environment::set(std::string_view name, std::string_view value) {
  remove(name);
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  entries_.push_back(std::move(entry));
}

std::vector<char*> Environment::pointers() const {
  std::vector<char*> out;
  out.reserve(entries_.size() + 1);
  for (const auto& entry : entries_) out.push_back(const_cast<char*>(entry.c_str()));
  out.push_back(nullptr);
  return out;
}

bool is_set_nonempty(const Environment& env, std::string_view name) {
  const auto value = env.get(name);
  return value.has_value() && !value->empty();
}

}  // namespace mirel::cli_shim
