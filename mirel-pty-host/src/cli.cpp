#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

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
  HostConfig& c = cli.config;
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--id", c.id, "Unique terminal identifier")->type_name("ID")->required();
  app.add_option("--workspace", c.workspace, "Workspace identifier")->type_name("WORKSPACE")->required();
  app.add_option("--socket", c.socket, "Path to the Unix socket to listen on")->type_name("SOCKET")->required();
  app.add_option("--shell", c.shell, "Shell command to spawn (e.g. /bin/zsh)")->type_name("SHELL")->capture_default_str();
  app.add_option("--shell-arg", c.shell_args, kShellArgHelp)
      ->type_name("SHELL_ARGS")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_option("--cols", c.cols, "Initial terminal columns")->type_name("COLS")->capture_default_str();
  app.add_option("--rows", c.rows, "Initial terminal rows")->type_name("ROWS")->capture_default_str();
  app.add_option("--cwd", c.cwd, "Working directory for the shell")->type_name("CWD")->capture_default_str();
  app.add_option("--scrollback-kb", c.scrollback_kb, "Scrollback buffer size in KB")
      ->type_name("SCROLLBACK_KB")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{0}, kMaxScrollbackKb));
  app.add_option("--pid-file", c.pid_file, "Path to write the PID file (ready sentinel)")
      ->type_name("PID_FILE")
      ->required();
  app.add_option("--metadata-file", c.metadata_file, "Path to write the metadata JSON file")
      ->type_name("METADATA_FILE")
      ->required();
  app.add_option("--uid", cli.uid, "Drop privileges to this UID before spawning the shell (Unix only)")
      ->type_name("UID");
  app.add_option("--gid", cli.gid, "Drop privileges to this GID before spawning the shell (Unix only)")
      ->type_name("GID");
  app.add_option("--initial-command", c.initial_command, "Command to execute once the shell is ready")
      ->type_name("INITIAL_COMMAND");
}

std::variant<Cli, int> parse_cli(int argc, char** argv) {
  CLI::App app(kDescription, "mirel-pty-host");
  app.set_version_flag("-V,--version", std::string("mirel-pty-host ") + kHostVersion);
  Cli cli;
  augment_args(app, cli);
  // A value that begins with a hyphen is taken only attached ("--shell-arg=-l"); as a
  // separate word it is a usage error, never silently an option's value.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") break;
    if (word.rfind("--", 0) != 0 || word.find('=') != std::string::npos) continue;
    const CLI::Option* opt = app.get_option_no_throw(word);
    if (opt == nullptr || opt->get_type_size() == 0 || argv[i + 1][0] != '-') continue;
    std::cerr << word << ": a value beginning with '-' must be attached, as in " << word << "=" << argv[i + 1]
              << "\n" << "Run with --help for more information.\n";
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  return cli;
}

}  // namespace mirel::pty_host
