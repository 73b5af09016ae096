/*
 * Builds a CLI11 parser on each call, lets its options write straight into one local Cli, then
 * works out which subcommand was given. The words pass through support::cli_words before the
 * parser sees them. The help subcommand is answered here; otherwise the caller gets the filled Cli
 * or an exit status. The option callbacks hold references to locals of parse_cli, so the parser
 * must not outlive that call.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <vector>

#include "mirel/support/cli_decimal.hpp"
#include "mirel/support/cli_words.hpp"

namespace mirel::logs {
namespace {

constexpr char kAbout[] = "Query Mirel agent logs for errors, panics, and troubleshooting context";
constexpr char kLogDirHelp[] =
    "Override the log directory. Defaults to the running agent's `<data_dir>/logs` (from ~/.mirel/agent.json), "
    "falling back to the platform's standard install location";

CLI::App* subcommand(CLI::App& app, const char* name, const char* about) {
  // Global options are taken after the subcommand too.
  return app.add_subcommand(name, about)->fallthrough();
}

}  // namespace

std::variant<Cli, int> parse_cli(int argc, char** argv) {
  CLI::App app(kAbout, argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "mirel-logs");
  app.failure_message(CLI::FailureMessage::help);
  // CLI11 copies these defaults into an option when it is created, so they must be set before the
  // first one is added. A repeated `--log-dir` is then an error instead of the last one winning.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.require_subcommand(1);

  Cli cli;
  // A validator accepts by returning an empty string and rejects by returning the message. Leaving
  // the option out skips the check and keeps log_dir unset.
  app.add_option("--log-dir", cli.log_dir, kLogDirHelp)
      ->type_name("LOG_DIR")
      ->check(CLI::Validator(
          [](std::string& v) { return v.empty() ? std::string("a value is required but none was supplied") : ""; },
          "", "non-empty"));
  // Lifts the Throw default for this flag: `--json --json` means the same as one.
  app.add_flag("--json", cli.json, "Output JSON instead of human-readable text")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  Command& cmd = cli.command;
  auto* errors = subcommand(app, "errors", "Show the last N entries from critical.jsonl");
  // default_str changes only the help text. The value used when the option is absent is the
  // initializer of Command::last, so the two must be kept equal.
  support::add_decimal_option<size_t>(*errors, "--last", [&cmd](size_t v) { cmd.last = v; }, "")
      ->type_name("LAST")
      ->default_str("20");
  auto* panics = subcommand(app, "panics", "Show only panic entries from critical.jsonl");
  auto* since = subcommand(app, "since", "Show events within a duration window (e.g. \"1h\", \"24h\", \"10m\")");
  since->add_option("duration", cmd.duration)->type_name("DURATION")->required();
  auto* target = subcommand(app, "target", "Filter critical.jsonl by target substring");
  target->add_option("pattern", cmd.pattern)->type_name("PATTERN")->required();
  auto* context = subcommand(app, "context",
                             "Show full context (breadcrumbs + fields + stack) for one entry. Index is 1-based, "
                             "counted from the most recent entry");
  support::add_decimal_option<size_t>(*context, "index", [&cmd](size_t v) { cmd.index = v; }, "")
      ->type_name("INDEX")
      ->required();
  auto* path = subcommand(app, "path", "Print the full critical.jsonl path (for shell scripts)");
  auto* summary = subcommand(app, "summary", "Show a count summary by level + target");
  std::vector<std::string> help_topic;
  auto* help = subcommand(app, "help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", help_topic, "The subcommand whose help to print")
      ->type_name("COMMAND")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  // Caught before parsing, where the missing subcommand would add an error message to the help.
  if (argc <= 1) {
    std::cerr << app.help();
    return 2;
  }
  std::vector<std::string> words = support::cli_words(app, argc, argv);
  std::reverse(words.begin(), words.end());  // CLI11 takes the words last first
  try {
    app.parse(std::move(words));
  } catch (const CLI::ParseError& e) {
    // exit() prints the help or the error and returns CLI11's own code, which differs by kind of
    // error; any nonzero one becomes 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  if (help->parsed()) {
    const CLI::App* about = &app;
    std::string prefix;
    // Walks the words down the subcommand tree, collecting the names passed on the way. For `help
    // errors` the prefix becomes the program's name and `about` the errors subcommand, so the
    // usage line shows both. With no words the loop is skipped and the program's own help is
    // printed.
    for (const auto& name : help_topic) {
      const CLI::App* sub = nullptr;
      try {
        sub = about->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (sub == nullptr || sub == help) {
        std::cerr << "unrecognized subcommand '" << name << "'\n\n" << app.help();
        return 2;
      }
      prefix += (prefix.empty() ? "" : " ") + about->get_name();
      about = sub;
    }
    std::cout << about->help(prefix);
    return 0;
  }
  const std::pair<CLI::App*, Command::Kind> kinds[] = {
      {errors, Command::Kind::Errors}, {panics, Command::Kind::Panics},   {since, Command::Kind::Since},
      {target, Command::Kind::Target}, {context, Command::Kind::Context}, {path, Command::Kind::Path},
      {summary, Command::Kind::Summary}};
  // One subcommand is required and help has returned above, so one row matches.
  for (const auto& [sub, kind] : kinds) {
    if (sub->parsed()) cmd.kind = kind;
  }
  return cli;
}

}  // namespace mirel::logs
