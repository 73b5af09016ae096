// A child's environment as an ordered list of "NAME=value" entries, started from the shim's
// own. Setting or removing a name touches every occurrence of it, so a duplicated inherited
// entry can never slip a removed value through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::cli_shim {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  // The calling process's environment.
  static Environment current();

  // The value of the first entry named `name`, as getenv would see it.
  std::optional<std::string_view> get(std::string_view name) const;
  // Removes every entry named `name`.
  void remove(std::string_view name);
  // Removes every entry named `name` and appends `name=value`.
  void set(std::string_view name, std::string_view value);

  const std::vector<std::string>& entries() const { return entries_; }

  // Null-terminated pointers into the entries, for exec; valid while this object is unchanged.
  std::vector<char*> pointers() const;

 private:
  std::vector<std::string> entries_;
};

// A value from the shim's own environment that is set and not empty.
bool is_set_nonempty(const Environment& env, std::string_view name);

}  // namespace mirel::cli_shim
