// The snapshot commands' command line: `pin::parse_command` over the arguments after argument
// zero, which the input gives split at its NUL bytes (an argument can hold no NUL).
//
// The reader is held against a model written apart from it: every argument valid UTF-8 (as the
// JSON writer judges it), then exactly "snapshot-path", "--cache", C, "--owner-pid", P, E with P
// an optional "+" and one or more ASCII digits worth at most 4294967295, or exactly "gc-cache",
// "--cache", C; anything else is a usage error. An accepted owner pid printed in decimal is the
// text it came from without its "+" and leading zeros, and reads back to the same command as
// does the text with a "+" or a zero put before it; one digit more is taken exactly when the
// value stays in range. A refused line makes `pin::run` return 2 without touching anything.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirel/cli_shim/cli_snapshot/pin.hpp"

using namespace mirel::cli_shim::cli_snapshot;
using pin::Command;
using pin::GcCacheCommand;
using pin::SnapshotPathCommand;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kMaxPid = "4294967295";

bool valid_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// The owner pid's digits without "+" and leading zeros ("0" for zero), or nothing when the text
// is no pid.
std::optional<std::string> model_pid_digits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const size_t first = text.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? std::string_view("0") : text.substr(first);
  // Same length: the digit strings compare as their values do.
  if (digits.size() > kMaxPid.size() || (digits.size() == kMaxPid.size() && digits > kMaxPid)) return std::nullopt;
  return std::string(digits);
}

std::optional<Command> model(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!valid_utf8(a)) return std::nullopt;
  }
  if (args.size() == 6 && args[0] == "snapshot-path" && args[1] == "--cache" && args[3] == "--owner-pid") {
    const auto digits = model_pid_digits(args[4]);
    if (!digits) return std::nullopt;
    return SnapshotPathCommand{args[2], static_cast<uint32_t>(std::stoull(*digits)), args[5]};
  }
  if (args.size() == 3 && args[0] == "gc-cache" && args[1] == "--cache") return GcCacheCommand{args[2]};
  return std::nullopt;
}

bool same(const std::optional<Command>& a, const std::optional<Command>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->index() != b->index()) return false;
  if (const auto* gc = std::get_if<GcCacheCommand>(&*a)) return gc->cache == std::get<GcCacheCommand>(*b).cache;
  const auto& x = std::get<SnapshotPathCommand>(*a);
  const auto& y = std::get<SnapshotPathCommand>(*b);
  return x.cache == y.cache && x.owner_pid == y.owner_pid && x.entry == y.entry;
}

std::optional<Command> with_pid(std::vector<std::string> args, std::string pid) {
  args[4] = std::move(pid);
  return pin::parse_command(args);
}

// The properties of an accepted snapshot-path line's owner pid.
void check_pid(const std::vector<std::string>& args, const std::optional<Command>& got) {
  const auto& command = std::get<SnapshotPathCommand>(*got);
  const std::string printed = std::to_string(command.owner_pid);
  check(printed == *model_pid_digits(args[4]));
  check(same(with_pid(args, printed), got));
  check(same(with_pid(args, "0" + printed), got));
  if (args[4].front() != '+') check(same(with_pid(args, "+" + args[4]), got));
  check(!with_pid(args, "++" + printed));
  check(!with_pid(args, "-" + printed));
  check(!with_pid(args, " " + printed));
  for (const char digit : {'0', '9'}) {
    const uint64_t longer = uint64_t{command.owner_pid} * 10 + static_cast<uint64_t>(digit - '0');
    const auto more = with_pid(args, printed + digit);
    check(more.has_value() == (longer <= UINT32_MAX));
    if (more) check(std::get<SnapshotPathCommand>(*more).owner_pid == longer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    size_t start = 0;
    while (true) {
      const size_t end = input.find('\0', start);
      args.emplace_back(input.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  const auto got = pin::parse_command(args);
  check(same(got, model(args)));
  if (!got) {
    // Refused before anything is read or written: no cache, no log, no process.
    check(pin::run(args) == 2);
    return 0;
  }
  if (std::holds_alternative<SnapshotPathCommand>(*got)) {
    check_pid(args, got);
    // The words are compared byte for byte: another case is another command.
    auto upper = args;
    upper[0][0] = 'S';
    check(!pin::parse_command(upper));
  }
  // One argument more or less is a usage error.
  auto longer = args;
  longer.push_back(args.back());
  check(!pin::parse_command(longer));
  auto shorter = args;
  shorter.pop_back();
  check(!pin::parse_command(shorter));
  return 0;
}
