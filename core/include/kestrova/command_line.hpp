// The table-driven command-line parser of kestrova, kestrova-mcp and kestrova-sandbox: commands,
// long options, help and usage errors.
#pragma once

#include <kestrova/exit_status.hpp>

#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
struct ToolDef;
}  // namespace kestrova

namespace kestrova::command_line {

/// How many values an option takes.
enum class ValueKind {
  Single,    ///< exactly one value; a second occurrence is a usage error
  Repeated,  ///< one value per occurrence, collected in command-line order
  Flag,      ///< no value; present or not
};

/// Whether a command's options reach its subcommands.
enum class Scope { Local, Global };

/// One long option, a flag with a one-letter alias too. Its value placeholder is the identifier
/// in upper case (<ITEM_ID>) unless it names its own.
struct OptionDef {
  std::string id;                         ///< key for reading the value back
  std::string long_name;                  ///< written --long-name on the command line
  std::string help;                       ///< further lines are indented under the first in the help page
  std::optional<std::string> value_name;  ///< the placeholder's text (<ADDRESS>); nothing: the identifier's
  char short_name = 0;  ///< a flag's one-letter alias, written -V; 0: none. Ignored for options with values.
  /// A flag that ends the parse where it stands (--version): the words after it are not read, and
  /// no required option or subcommand is asked for.
  bool ends_parse = false;
  ValueKind kind = ValueKind::Single;
  bool required = false;
  Scope scope = Scope::Local;               ///< Global: accepted by every descendant command too
  std::vector<std::string> allowed_values;  ///< empty: any value
  std::optional<std::string> default_text;  ///< applied when the option is absent
  /// A credential: no report ever shows its value, nor any word that stood where the value belongs
  /// ("--token -X", "--token= X") or that spells it out ("--token=X" after "--").
  bool secret = false;
};

/// One command. Every command gets -h/--help; a command with subcommands also gets a `help`
/// subcommand, listed after its own.
struct Command {
  std::string name;
  std::string about;  ///< the first line is its entry in the parent's command list
  std::vector<OptionDef> options;
  std::vector<Command> subcommands;
  std::string after_help;  ///< paragraphs closing its help page, after the options
  bool subcommand_required = false;
  bool help_when_no_args = false;       ///< an empty command line shows help (on stderr, status 0)
  bool allow_negative_numbers = false;  ///< "-5", "-0.5", "-1e3" right after an option are its value
  const ToolDef* tool = nullptr;        ///< the tool the command runs; null for commands that run none
};

/// What the parser found for one command: its options (defaults applied) and the chosen subcommand.
/// Global options are kept in the matches of the command that declares them.
class Matches {
 public:
  /// The value of a single-valued option, given or defaulted; nothing when absent.
  [[nodiscard]] std::optional<std::string_view> value(std::string_view id) const;
  /// The values of a repeated option in command-line order; empty when absent.
  [[nodiscard]] std::span<const std::string> values(std::string_view id) const;
  /// Whether the option occurred on the command line or was defaulted.
  [[nodiscard]] bool contains(std::string_view id) const;
  /// Whether a flag occurred.
  [[nodiscard]] bool flag(std::string_view id) const { return contains(id); }

  /// The chosen subcommand's name, or nothing.
  [[nodiscard]] std::optional<std::string_view> subcommand_name() const;
  /// The chosen subcommand's matches; precondition: subcommand_name() has a value.
  [[nodiscard]] const Matches& subcommand() const;
  /// The command these matches belong to, in the tree given to parse(); null for matches made otherwise.
  [[nodiscard]] const Command* command() const { return command_; }

 private:
  friend class Parser;
  struct Entry {
    std::string id;
    std::vector<std::string> values;
  };
  const Entry* find(std::string_view id) const;
  Entry& entry(std::string_view id);

  std::vector<Entry> entries_;
  std::string subcommand_name_;
  std::unique_ptr<Matches> subcommand_;
  const Command* command_ = nullptr;
};

/// Why parsing stopped without matches. Holds pointers into the command tree, which must outlive
/// it; the text is rendered only when asked for.
class ParseStop {
 public:
  enum class Kind {
    Help,        ///< asked for: printed on standard output, status 0
    NoArgsHelp,  ///< empty command line: printed on standard error, status 0
    UsageError,  ///< anything else: printed on standard error, status 64
  };

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] int exit_status() const { return kind_ == Kind::UsageError ? USAGE_STATUS : SUCCESS_STATUS; }
  [[nodiscard]] bool to_stdout() const { return kind_ == Kind::Help; }
  /// The whole report: the help text, or the error lines, usage line and closing hint.
  [[nodiscard]] std::string render() const;

 private:
  friend class Parser;
  friend ParseStop usage_error_after(const Command& root, const Matches& matches, std::span<const std::string> args,
                                     std::string lines);
  Kind kind_ = Kind::UsageError;
  std::string bin_name_;
  std::vector<const Command*> path_;  ///< root first; the command the report is about last
  std::vector<const OptionDef*> globals_;
  bool about_help_command_ = false;  ///< help of the built-in `help` subcommand itself
  std::string error_lines_;          ///< "error: ..." and context lines, for usage errors
};

/// Parses `args` (args[0] is the program path; its last path component names the program in
/// usage lines) against `root`.
[[nodiscard]] std::expected<Matches, ParseStop> parse(const Command& root, std::span<const std::string> args);

/// The program's name in usage lines: the last path component of args[0], or the root command's
/// name when that is empty or not UTF-8.
[[nodiscard]] std::string program_name(const Command& root, std::span<const std::string> args);

/// How reports name an option: "--item-id <ITEM_ID>", or "--flag" for a flag.
[[nodiscard]] std::string option_usage(const OptionDef& option);

/// The option `id` of `command` as reports quote it: "'--listen <ADDRESS>'". Precondition: the
/// command declares the option.
[[nodiscard]] std::string quoted_option(const Command& command, std::string_view id);

/// Prints the report where it belongs (help asked for on `out`, anything else on `err`) and gives
/// the exit status to end with. Help that cannot be written is told on `err` ("<program>: cannot
/// write the help to standard output") and gives OUTPUT_FAULT_STATUS.
[[nodiscard]] int print_stop(const ParseStop& stop, std::string_view program, std::ostream& out, std::ostream& err);

/// A usage error found once parsing succeeded (in the settings the command line resolves to, say),
/// reported as the parser reports its own: `lines` ("error: ...\n"), then the usage line of the
/// command chosen in `matches` and the hint to try "--help". `root`, `matches` and `args` are
/// those of the parse, and the tree must outlive the result.
[[nodiscard]] ParseStop usage_error_after(const Command& root, const Matches& matches,
                                          std::span<const std::string> args, std::string lines);

}  // namespace kestrova::command_line
