// Numeric command-line options for programs whose command line is built with CLI11. CLI11's own
// conversion reads "010" as octal, "0x10" as hexadecimal and skips leading blanks; these options
// take unsigned decimal only (see decimal.hpp) and turn anything else into a usage error that
// names the option.
#pragma once

#include <CLI/CLI.hpp>
#include <concepts>
#include <string>
#include <utility>

#include "mirel/support/decimal.hpp"
#include "mirel/support/one_line.hpp"

namespace mirel::support {

// The value converted to T, or a CLI::ValidationError naming `option`.
template <std::unsigned_integral T>
T cli_decimal(const std::string& option, const std::string& text) {
  auto v = parse_decimal_as<T>(text);
  if (!v) throw CLI::ValidationError(option, "\"" + one_line(text) + "\": " + std::string(display(v.error())));
  return *v;
}

// Adds option `name` taking one decimal value of type T, which is passed to `store`.
template <std::unsigned_integral T, typename Store>
CLI::Option* add_decimal_option(CLI::App& app, const std::string& name, Store store, const std::string& help) {
  return app.add_option(
      name,
      [name, store = std::move(store)](const CLI::results_t& results) {
        for (const auto& text : results) store(cli_decimal<T>(name, text));
        return true;
      },
      help);
}

}  // namespace mirel::support
