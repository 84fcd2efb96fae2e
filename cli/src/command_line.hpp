// A small table-driven command-line parser: commands, long options, help and usage errors.
#pragma once

#include <kestrova/exit_status.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {
struct ToolDef;
}  // namespace kestrova

namespace kestrova::cli {

/// How many values an option takes.
enum class ValueKind {
  Single,    ///< exactly one value; a second occurrence is a usage error
  Repeated,  ///< one value per occurrence, collected in command-line order
  Flag,      ///< no value; present or not
};

/// Whether a command's options reach its subcommands.
enum class Scope { Local, Global };

/// One long option. Its value placeholder is the identifier in upper case (<ITEM_ID>).
struct OptionDef {
  std::string id;         ///< key for reading the value back
  std::string long_name;  ///< written --long-name on the command line
  std::string help;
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

/// A usage error found once parsing succeeded (in the settings the command line resolves to, say),
/// reported as the parser reports its own: `lines` ("error: ...\n"), then the usage line of the
/// command chosen in `matches` and the hint to try "--help". `root`, `matches` and `args` are
/// those of the parse, and the tree must outlive the result.
[[nodiscard]] ParseStop usage_error_after(const Command& root, const Matches& matches,
                                          std::span<const std::string> args, std::string lines);

}  // namespace kestrova::cli
