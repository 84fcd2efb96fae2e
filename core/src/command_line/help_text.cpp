// How the parser's reports are written: help pages, usage lines, and the way they name options.
#include "help_text.hpp"

#include <kestrova/ascii_case.hpp>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace kestrova::command_line {
namespace {

// Builds the text of the command-line parser's reports from command and option definitions; it
// prints nothing and returns strings. Option spelling comes from option_usage, which the help
// rows, the usage line and quoted_option share, so an option reads the same in each report.
// Callers first make a usage string with usage_line or help_command_usage, neither ending in a
// line feed, and then hand it to help_page, help_command_page or usage_report, which add the blank
// lines around it. No state is kept between calls.
constexpr std::string_view HELP_COMMAND_ABOUT = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view HELP_OPTION_ABOUT = "Print help";
constexpr std::string_view CLOSING_HINT = "For more information, try '--help'.";

// A value name is used as written, while the fallback is the id in upper case: id "token" without
// a value name gives "<TOKEN>".
std::string placeholder(const OptionDef& option) {
  if (option.value_name) return "<" + *option.value_name + ">";
  std::string text = "<";
  for (const char c : option.id) text += ascii_upper(c);
  return text + ">";
}

// Without a line feed, find returns npos and substr then yields the whole text. The result is a
// view, so `text` must outlive it.
std::string_view first_line(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

void pad_to(std::string& text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
}

// Rows of a help section: the left column padded to a common width, then two blanks and the
// right column, whose further lines start at the same column; no trailing blanks when the right
// column is empty.
std::string section(std::string_view heading, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  // With left cells "  get-item" (10) and "  help" (6), width is 10, so right cells and their
  // further lines start after 12 characters.
  const std::string indent(width + 2, ' ');
  std::string text = std::string(heading) + ":\n";
  for (const auto& [left, right] : rows) {
    std::string line = left;
    if (!right.empty()) {
      pad_to(line, width + 2);
      for (std::size_t start = 0;;) {
        const std::size_t end = right.find('\n', start);
        // Here npos as a length means the rest of the string. For "a\nb" the first pass appends
        // "a", a line feed and the indent, and the second appends "b" and leaves the loop.
        line.append(right, start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) break;
        line += "\n" + indent;
        start = end + 1;
      }
    }
    text += line + "\n";
  }
  return text;
}

// The left column of an option's row: "  -V, --version", or "      --token <TOKEN>".
std::string option_row(const OptionDef& option) {
  // The alias column shows short names of flags only. "-V," and the three blanks have the same
  // length, so the long names of all rows line up.
  const bool aliased = option.kind == ValueKind::Flag && option.short_name != 0;
  const std::string alias = aliased ? std::string("-") + option.short_name + "," : "   ";
  return "  " + alias + " " + option_usage(option);
}

// Notes follow the help text, each after one blank, but the first starts the cell when there is no
// help text: "Sort order [default: new] [possible values: new, old]".
std::string option_help(const OptionDef& option) {
  std::string text = option.help;
  const auto append = [&text](const std::string& part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  if (option.default_text) append("[default: " + *option.default_text + "]");
  if (!option.allowed_values.empty()) {
    append("[possible values: " +
           joined(std::vector<std::string_view>(option.allowed_values.begin(), option.allowed_values.end())) + "]");
  }
  return text;
}

}  // namespace

std::string in_quotes(std::string_view text) {
  return "'" + std::string(text) + "'";
}

std::string joined(std::span<const std::string_view> items) {
  std::string text;
  for (const auto item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

std::string option_usage(const OptionDef& option) {
  std::string text = "--" + option.long_name;
  if (option.kind != ValueKind::Flag) text += " " + placeholder(option);
  return text;
}

// `id` must belong to one of the command's own options, since globals are not searched. The assert
// is the only check, and it is gone when NDEBUG is defined.
std::string quoted_option(const Command& command, std::string_view id) {
  const auto option =
      std::find_if(command.options.begin(), command.options.end(), [id](const OptionDef& o) { return o.id == id; });
  assert(option != command.options.end());
  return in_quotes(option_usage(*option));
}

std::string command_name(std::string_view bin_name, std::span<const Command* const> path) {
  std::string name(bin_name);
  // Starts at 1 because path[0] is the root command, whose place `bin_name` takes.
  for (std::size_t i = 1; i < path.size(); ++i) name += " " + path[i]->name;
  return name;
}

std::string usage_line(std::string_view bin_name, std::span<const Command* const> path,
                       std::span<const OptionDef* const> globals) {
  std::string text = "Usage: " + command_name(bin_name, path);
  // `path` must hold at least the root: back() on an empty span is undefined.
  const Command& command = *path.back();
  // Optional options, own or global, are folded into "[OPTIONS]", while the command's required
  // ones are spelled out after it. The built-in --help is not counted here.
  const bool has_optional =
      std::any_of(command.options.begin(), command.options.end(), [](const OptionDef& o) { return !o.required; }) ||
      std::any_of(globals.begin(), globals.end(), [](const OptionDef* o) { return !o->required; });
  if (has_optional) text += " [OPTIONS]";
  for (const auto& option : command.options) {
    if (option.required) text += " " + option_usage(option);
  }
  if (!command.subcommands.empty()) text += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return text;
}

std::string help_command_usage(std::string_view bin_name, std::span<const Command* const> path) {
  return "Usage: " + command_name(bin_name, path) + " help [COMMAND]...";
}

std::string help_page(std::string_view usage, const Command& command, std::span<const OptionDef* const> globals) {
  std::string text;
  if (!command.about.empty()) text += command.about + "\n\n";
  text += std::string(usage) + "\n";
  if (!command.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : command.subcommands) rows.emplace_back("  " + sub.name, std::string(first_line(sub.about)));
    rows.emplace_back("  " + std::string(HELP_COMMAND), std::string(HELP_COMMAND_ABOUT));
    text += "\n" + section("Commands", rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& option : command.options) rows.emplace_back(option_row(option), option_help(option));
  for (const auto* option : globals) {
    // A global option declared by this command is already among its rows. The comparison is by
    // address, so `globals` must point at the command's own OptionDef objects; pointers to copies
    // would list the option twice.
    const bool own = std::any_of(command.options.begin(), command.options.end(),
                                 [option](const OptionDef& o) { return &o == option; });
    if (!own) rows.emplace_back(option_row(*option), option_help(*option));
  }
  rows.emplace_back("  -h, --help", std::string(HELP_OPTION_ABOUT));
  text += "\n" + section("Options", rows);
  if (!command.after_help.empty()) {
    text += "\n" + command.after_help;
    // Closes the page with a line feed without doubling one that the text already has.
    if (!command.after_help.ends_with('\n')) text += "\n";
  }
  return text;
}

std::string help_command_page(std::string_view usage) {
  return std::string(HELP_COMMAND_ABOUT) + "\n\n" + std::string(usage) +
         "\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

// The leading line feed becomes a blank line when this follows an error line that has its own line
// feed, and the closing one lets the result be passed on within `error_lines`.
std::string similar_tip(std::string_view what, std::string_view suggestion) {
  return "\n  tip: a similar " + std::string(what) + " exists: " + in_quotes(suggestion) + "\n";
}

std::string usage_report(std::string_view error_lines, std::string_view usage) {
  return std::string(error_lines) + "\n" + std::string(usage) + "\n\n" + std::string(CLOSING_HINT) + "\n";
}

}  // namespace kestrova::command_line
