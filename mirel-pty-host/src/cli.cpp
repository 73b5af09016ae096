/*
 * Turns the process arguments into a filled Cli or an exit status. augment_args binds options to
 * the fields of a Cli, so the parse writes straight into it, and numeric options go through
 * callbacks that can refuse a value. parse_cli defines the options first, because its own scan of
 * the words looks them up to find detached values that begin with a hyphen. What passes the scan
 * goes to CLI11, whose exceptions become status 0 or 2.
 */
#include "cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "mirel/support/cli_decimal.hpp"
#include "mirel/support/cli_words.hpp"
#include "protocol.hpp"

namespace mirel::pty_host {

namespace {

constexpr char kDescription[] =
    "mirel-pty-host: a sidecar binary that owns a single PTY + shell process, listens on a Unix socket for agent "
    "connections, and maintains an in-memory scrollback ring buffer";

constexpr char kShellArgHelp[] =
    "Argument to pass to the shell. Repeat the flag to pass multiple arguments — e.g. `--shell wsl.exe --shell-arg "
    "-d --shell-arg Ubuntu`. When empty, default boot-flags are appended automatically: `-l` for POSIX shells (or "
    "`--rcfile <wrapper>` for bash with Mirel integration), `-NoLogo` for PowerShell. When ANY `--shell-arg` is "
    "supplied, the agent owns the full argv — no defaults appended";

// The scrollback ring is reserved whole at start-up: more than 1 GiB is refused.
constexpr uint64_t kMaxScrollbackKb = uint64_t{1} << 20;

}  // namespace

// Builds the option definitions onto `app`, filling `cli`.
void augment_args(CLI::App& app, Cli& cli) {
  // The options keep references into `cli`, so it must stay in place until the parse has run. The
  // help text takes its defaults from the values held here now, so they must be set before this
  // call.
  HostConfig& c = cli.config;
  // Set before the options are added, since CLI11 copies these defaults into an option when it is
  // created. Giving a single-value option twice is then an error instead of one value silently
  // winning.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--id", c.id, "Unique terminal identifier")->type_name("ID")->required();
  app.add_option("--workspace", c.workspace, "Workspace identifier")->type_name("WORKSPACE")->required();
  app.add_option("--socket", c.socket, "Path to the Unix socket to listen on")->type_name("SOCKET")->required();
  app.add_option("--shell", c.shell, "Shell command to spawn (e.g. /bin/zsh)")->type_name("SHELL")->capture_default_str();
  // TakeAll lifts the no-repeat rule for this flag, and allow_extra_args(false) makes one flag
  // take one word: `--shell-arg a --shell-arg b` gives {a, b}, while in `--shell-arg a b` the b is
  // not taken as a second argument.
  app.add_option("--shell-arg", c.shell_args, kShellArgHelp)
      ->type_name("SHELL_ARGS")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  support::add_decimal_option<uint16_t>(app, "--cols", [&c](uint16_t v) { c.cols = v; }, "Initial terminal columns")
      ->type_name("COLS")
      ->default_str(std::to_string(c.cols));
  support::add_decimal_option<uint16_t>(app, "--rows", [&c](uint16_t v) { c.rows = v; }, "Initial terminal rows")
      ->type_name("ROWS")
      ->default_str(std::to_string(c.rows));
  app.add_option("--cwd", c.cwd, "Working directory for the shell")->type_name("CWD")->capture_default_str();
  support::add_decimal_option<uint64_t>(
      app, "--scrollback-kb",
      [&c](uint64_t v) {
        // The limit itself passes: 1048576 is accepted and 1048577 throws. ValidationError is a
        // ParseError, so when thrown during the parse it ends in parse_cli's catch as status 2.
        if (v > kMaxScrollbackKb) {
          throw CLI::ValidationError("--scrollback-kb", fmt::format("{} is above the limit of {}", v, kMaxScrollbackKb));
        }
        c.scrollback_kb = v;
      },
      "Scrollback buffer size in KB")
      ->type_name("SCROLLBACK_KB")
      ->default_str(std::to_string(c.scrollback_kb));
  app.add_option("--pid-file", c.pid_file, "Path to write the PID file (ready sentinel)")
      ->type_name("PID_FILE")
      ->required();
  app.add_option("--metadata-file", c.metadata_file, "Path to write the metadata JSON file")
      ->type_name("METADATA_FILE")
      ->required();
  // The uid and gid stay empty unless given, so an absent option can be told from an explicit 0.
  support::add_decimal_option<uint32_t>(app, "--uid", [&cli](uint32_t v) { cli.uid = v; },
                                        "Drop privileges to this UID before spawning the shell (Unix only)")
      ->type_name("UID");
  support::add_decimal_option<uint32_t>(app, "--gid", [&cli](uint32_t v) { cli.gid = v; },
                                        "Drop privileges to this GID before spawning the shell (Unix only)")
      ->type_name("GID");
  app.add_option("--initial-command", c.initial_command, "Command to execute once the shell is ready")
      ->type_name("INITIAL_COMMAND");
}

std::variant<Cli, int> parse_cli(int argc, char** argv) {
  CLI::App app(kDescription, "mirel-pty-host");
  app.set_version_flag("-V,--version", std::string("mirel-pty-host ") + kHostVersion);
  // A usage error shows its error and then the usage.
  app.failure_message(CLI::FailureMessage::help);
  Cli cli;
  augment_args(app, cli);

  std::vector<std::string> words = support::cli_words(app, argc, argv);

  // A value that begins with a hyphen is taken only attached ("--shell-arg=-l"); as a
  // separate word it is a usage error, never silently an option's value.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") break;
    // Short options and plain words are passed over, and so is a word with '=', whose value is
    // already attached.
    if (!word.starts_with("--") || word.find('=') != std::string::npos) continue;
    const CLI::Option* opt = app.get_option_no_throw(word);
    // Unknown options are left for the parser to report, and flags have type size 0 and take no
    // value. So `--shell-arg -l` is refused here, while `--help -V` goes on to the parser.
    if (opt == nullptr || opt->get_type_size() == 0 || !words[i + 1].starts_with('-')) continue;
    std::cerr << word << ": a value beginning with '-' must be attached, as in " << word << "=" << words[i + 1]
              << "\n" << app.help();
    return 2;
  }

  // CLI11 takes the words last first.
  std::reverse(words.begin(), words.end());
  try {
    app.parse(std::move(words));
  } catch (const CLI::ParseError& e) {
    // CLI11 also signals --help and --version by throwing; exit() prints their text and returns 0.
    // Its various nonzero error codes are folded into 2.
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  return cli;
}

}  // namespace mirel::pty_host
