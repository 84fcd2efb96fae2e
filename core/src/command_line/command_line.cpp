// The table-driven command-line parser: commands, long options, help and usage errors.
#include <kestrova/command_line.hpp>

#include "help_text.hpp"

#include <kestrova/number_text.hpp>
#include <kestrova/similarity.hpp>
#include <kestrova/utf8.hpp>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <ostream>
#include <utility>

namespace kestrova::command_line {
namespace {

// Turns the argument words into a chain of Matches, one level per command on the chosen path, or
// into a ParseStop that holds what a help page or usage error needs. Parser walks the words with
// one shared cursor and calls itself for a subcommand, while stacks of the commands entered and of
// their global options tell it which names are valid and where a value is stored. An empty Stop
// means "carry on"; a filled one goes up through each level unchanged. Words that may hold a
// secret are marked before parsing starts, so error reports can check a word before quoting it.
// print_stop renders the outcome and picks the exit status.
std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An option together with the Matches of the command that declares it, so a global option given
// after a subcommand is still recorded at its own level. The store is null where help_command adds
// entries, because a help page reads the definitions alone.
struct VisibleOption {
  const OptionDef* def;
  Matches* store;
};

}  // namespace

// ---- Matches ----

const Matches::Entry* Matches::find(std::string_view id) const {
  for (const auto& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Finds the entry or adds one without values. Such an empty entry is how a flag is recorded, so
// calling this for a mere lookup would make contains() report the option as given.
Matches::Entry& Matches::entry(std::string_view id) {
  for (auto& e : entries_) {
    if (e.id == id) return e;
  }
  return entries_.emplace_back(Entry{std::string(id), {}});
}

// The first value, which for a repeated option is the earliest one given. A flag has an entry but
// no values and so gives nothing here; ask contains() about flags. The view points into this
// object's storage.
std::optional<std::string_view> Matches::value(std::string_view id) const {
  const Entry* e = find(id);
  if (e == nullptr || e->values.empty()) return std::nullopt;
  return e->values.front();
}

// The result is empty both for an absent option and for a flag that was given; contains() tells
// the two apart.
std::span<const std::string> Matches::values(std::string_view id) const {
  const Entry* e = find(id);
  if (e == nullptr) return {};
  return e->values;
}

// After a completed parse this is also true for an option that was absent but has a default,
// because finish stores defaults as ordinary entries.
bool Matches::contains(std::string_view id) const {
  return find(id) != nullptr;
}

std::optional<std::string_view> Matches::subcommand_name() const {
  if (!subcommand_) return std::nullopt;
  return subcommand_name_;
}

// Call this after subcommand_name() has returned a name: the assert disappears when NDEBUG is
// defined, and the dereference then has no guard.
const Matches& Matches::subcommand() const {
  assert(subcommand_ != nullptr);
  return *subcommand_;
}

// ---- The parser ----

std::string program_name(const Command& root, std::span<const std::string> args) {
  // "/usr/bin/tool" gives "tool". No arguments or a path that ends in '/' give an empty name, and
  // that or invalid UTF-8 falls back to the root command's own name, so messages have printable
  // text to show.
  std::string name = args.empty() ? std::string() : file_name_of(args.front());
  if (name.empty() || !is_valid_utf8(name)) name = root.name;
  return name;
}

// Good for one run: the cursor, the stacks and the flags are not reset afterwards. Matches and
// ParseStop keep pointers into the command tree, so the tree passed as root must outlive both.
class Parser {
 public:
  Parser(const Command& root, std::span<const std::string> args) : root_(root), bin_name_(program_name(root, args)) {
    // The first word is the program's own name. The check matters because subspan(1) of an empty
    // span is undefined, and mark_secret_words needs words_ to be set already.
    if (!args.empty()) words_ = args.subspan(1);
    mark_secret_words(root);
  }

  std::expected<Matches, ParseStop> run() {
    Matches matches;
    if (auto stop = parse_command(root_, matches)) return std::unexpected(std::move(*stop));
    return matches;
  }

 private:
  using Stop = std::optional<ParseStop>;

  // Parses the words that belong to `command` (and, through recursion, to its subcommand).
  Stop parse_command(const Command& command, Matches& matches) {
    matches.command_ = &command;
    path_.push_back(&command);
    // The globals of this command stay visible while its subcommands are parsed and are cut off
    // again on the way out. Whatever a stop needs from the two stacks has been copied by make_stop
    // by then, so unwinding does not disturb it.
    const std::size_t globals_before = visible_.size();
    for (const auto& option : command.options) {
      if (option.scope == Scope::Global) visible_.push_back({&option, &matches});
    }
    Stop stop = parse_words(command, matches);
    // The subcommand has been parsed and finished inside parse_words by this point. A global
    // option of this command that was given after the subcommand's name therefore counts as
    // present, and a subcommand's missing options are reported before its parent's.
    if (!stop) stop = finish(command, matches);
    visible_.resize(globals_before);
    path_.pop_back();
    return stop;
  }

  Stop parse_words(const Command& command, Matches& matches) {
    // Remembered so that "no words at all for this command" can be told from "some words, but no
    // subcommand".
    const std::size_t first = next_;
    bool options_ended = false;
    while (next_ < words_.size()) {
      const std::size_t at = next_++;
      const std::string& word = words_[at];
      // Checked before the word is compared or quoted, so that no message carries malformed text.
      if (!is_valid_utf8(word)) return invalid_utf8();
      if (!options_ended) {
        if (word == "--") {
          // After "--" a word is neither an option nor a subcommand name, and as commands take no
          // positional arguments it ends as an unexpected argument. A "--" with nothing after it
          // is accepted.
          options_ended = true;
          continue;
        }
        if (word.starts_with("--")) {
          if (Stop stop = long_option(command, matches, at)) return stop;
          // A flag that ends the parse leaves the remaining words unread and skips the check for a
          // missing subcommand. ended_ stays set so that finish, here and in the parents, does not
          // ask for required options.
          if (ended_) return std::nullopt;
          continue;
        }
        if (word == "-h") return help(HelpKind::Help);
        if (const auto found = lookup_short(command, matches, word)) {
          if (Stop stop = take_flag(*found->def, *found->store)) return stop;
          if (ended_) return std::nullopt;
          continue;
        }
        // Grouped short flags such as "-ab" end here, since lookup_short takes two-character
        // words. A lone "-" passes on and is treated as a subcommand name or an unexpected
        // argument.
        if (word.size() > 1 && word.front() == '-') return unknown_option(command, at);
        // The subcommand reads the rest of the words, so this loop does not resume after it.
        if (!command.subcommands.empty()) return choose_subcommand(command, matches, at);
      }
      return unexpected_argument(at);
    }
    if (!command.subcommands.empty() && command.subcommand_required && !matches.subcommand_) {
      // A bare "--" already moves the cursor past first, so it gives the missing-subcommand error
      // and not the help page.
      if (command.help_when_no_args && next_ == first) return help(HelpKind::NoArgsHelp);
      return missing_subcommand(command);
    }
    return std::nullopt;
  }

  Stop choose_subcommand(const Command& command, Matches& matches, std::size_t at) {
    const std::string& word = words_[at];
    // The built-in name is tested first, so a declared subcommand of the same name would not be
    // reached from here.
    if (word == HELP_COMMAND) return help_command(command);
    for (const auto& sub : command.subcommands) {
      if (sub.name != word) continue;
      matches.subcommand_name_ = word;
      // The child level lives on the heap, so its address, which goes into visible_ with its
      // global options, holds while deeper levels are parsed.
      matches.subcommand_ = std::make_unique<Matches>();
      return parse_command(sub, *matches.subcommand_);
    }
    return unrecognized_subcommand(command, at);
  }

  // The built-in `help` subcommand: the words after it name a path of subcommands.
  Stop help_command(const Command& command) {
    // The length of the path up to the command whose "help" was called. about_help cuts the path
    // back to it, so that "tool help sub -h" describes "tool help" and not "sub". Each way out of
    // this function is a stop, so what it pushes needs no undoing.
    const std::size_t help_path = path_.size();
    const auto about_help = [this, help_path] {
      path_.resize(help_path);
      about_help_command_ = true;
    };
    const Command* target = &command;
    while (next_ < words_.size()) {
      const std::size_t at = next_++;
      const std::string& word = words_[at];
      if (!is_valid_utf8(word)) return invalid_utf8();
      if (word == "-h" || word == "--help") {
        about_help();
        return help(HelpKind::Help);
      }
      if (word.starts_with("-")) {
        about_help();
        return unexpected_argument(at);
      }
      const auto sub = std::find_if(target->subcommands.begin(), target->subcommands.end(),
                                    [&word](const Command& c) { return c.name == word; });
      if (sub == target->subcommands.end()) {
        // "tool help help" asks about the help command itself. Under a command without subcommands
        // there is no such built-in, and the word is reported as unrecognized.
        if (word == HELP_COMMAND && !target->subcommands.empty()) {
          about_help();
          return help(HelpKind::Help);
        }
        return unrecognized_subcommand(*target, at);
      }
      target = &*sub;
      path_.push_back(target);
      for (const auto& option : target->options) {
        // Globals of the commands passed on the way go into the usage text. Nothing is stored
        // while help is looked up, hence the null store.
        if (option.scope == Scope::Global) visible_.push_back({&option, nullptr});
      }
    }
    return help(HelpKind::Help);
  }

  Stop long_option(const Command& command, Matches& matches, std::size_t at) {
    const std::string& word = words_[at];
    const std::string_view body = std::string_view(word).substr(2);
    // The first '=' splits the word: "--limit=5" gives the name "limit" and the value "5", and
    // "--expr=a=b" keeps "a=b". "--limit=" attaches an empty value, which differs from attaching
    // none: the next word is then not taken.
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> attached;
    if (eq != std::string_view::npos) attached = body.substr(eq + 1);

    // Handled before the lookup, so a declared option with this name would not be found.
    if (name == "help") {
      if (attached) return unexpected_value("--help", at, *attached);
      return help(HelpKind::Help);
    }
    const auto found = lookup(command, matches, name);
    if (!found) return unknown_option(command, at);
    const OptionDef& option = *found->def;
    Matches& store = *found->store;

    if (option.kind == ValueKind::Flag) {
      if (attached) return unexpected_value(option_usage(option), at, *attached);
      return take_flag(option, store);
    }
    // Checked before the value is read, so a second use is reported even when its value is missing
    // or wrong. Repeated options skip this and collect their values in order.
    if (option.kind != ValueKind::Repeated && store.contains(option.id)) return used_twice(option);

    std::string value;
    // The index of the word that holds the value: this one for "--name=value", the next one
    // otherwise. invalid_value needs it to look up whether that word may be shown.
    std::size_t value_at = at;
    if (attached) {
      value = *attached;
    } else {
      if (next_ >= words_.size()) return missing_value(option);
      const std::string& next = words_[next_];
      if (!takes_as_value(command, next)) {
        // A known option or "--" here means the value was forgotten. The cursor stays where it is,
        // as the parse stops.
        if (next == "--" || names_option(command, matches, next)) return missing_value(option);
        const std::size_t next_at = next_++;
        // Most likely a value that starts with a dash: say how to pass one, without repeating a
        // secret one.
        if (option.secret) return missing_secret_value(option);
        // This word has been peeked at and has not passed the check in parse_words, so it is
        // checked before it is quoted. For "--title -big" the report then suggests "--title=-big".
        if (!is_valid_utf8(next)) return invalid_utf8();
        return unknown_option(command, next_at, "--" + option.long_name + "=" + next);
      }
      value_at = next_++;
      if (!is_valid_utf8(next)) return invalid_utf8();
      value = next;
    }
    // An empty list allows any value. The comparison is exact, including case.
    if (!option.allowed_values.empty() &&
        std::find(option.allowed_values.begin(), option.allowed_values.end(), value) == option.allowed_values.end()) {
      return invalid_value(option, value, value_at);
    }
    store.entry(option.id).values.push_back(std::move(value));
    return std::nullopt;
  }

  Stop take_flag(const OptionDef& option, Matches& store) {
    if (store.contains(option.id)) return used_twice(option);
    store.entry(option.id);
    // A plain assignment is enough, because callers return as soon as ended_ is true and no later
    // flag can set it back to false.
    ended_ = option.ends_parse;
    return std::nullopt;
  }

  // A word after an option that wants a value is that value unless it looks like an option
  // itself; a lone "-" and, where allowed, negative numbers are values.
  static bool takes_as_value(const Command& command, std::string_view word) {
    // Words shorter than two characters, the empty word and "-" among them, count as values. With
    // negative numbers allowed "-5" does too, while "--5" still reads as an option.
    if (word.size() < 2 || word.front() != '-') return true;
    return command.allow_negative_numbers && !word.starts_with("--") && is_decimal_number(word);
  }

  // Looks names up the way the parse would, so "--limit=3" counts as naming "limit", and so do
  // global options of the parent commands.
  bool names_option(const Command& command, Matches& matches, std::string_view word) const {
    if (word == "-h" || word == "--help" || word.starts_with("--help=")) return true;
    if (lookup_short(command, matches, word)) return true;
    if (!word.starts_with("--")) return false;
    const std::string_view body = word.substr(2);
    return lookup(command, matches, body.substr(0, body.find('='))).has_value();
  }

  // The command's own options first, then the global options of its ancestors, innermost first.
  std::optional<VisibleOption> lookup(const Command& command, Matches& matches, std::string_view name) const {
    for (const auto& option : command.options) {
      if (option.long_name == name) return VisibleOption{&option, &matches};
    }
    for (auto it = visible_.rbegin(); it != visible_.rend(); ++it) {
      if (it->def->long_name == name) return *it;
    }
    return std::nullopt;
  }

  // "-V": the flag whose one-letter alias the word is.
  std::optional<VisibleOption> lookup_short(const Command& command, Matches& matches, std::string_view word) const {
    // Exactly a dash and one other character. Options that take a value are not found by their
    // letter, so they need the long form.
    if (word.size() != 2 || word.front() != '-' || word[1] == '-') return std::nullopt;
    const auto is_alias = [letter = word[1]](const OptionDef& option) {
      return option.kind == ValueKind::Flag && option.short_name == letter;
    };
    for (const auto& option : command.options) {
      if (is_alias(option)) return VisibleOption{&option, &matches};
    }
    for (auto it = visible_.rbegin(); it != visible_.rend(); ++it) {
      if (is_alias(*it->def)) return *it;
    }
    return std::nullopt;
  }

  std::vector<std::string_view> option_names(const Command& command) const {
    std::vector<std::string_view> names;
    for (const auto& option : command.options) names.push_back(option.long_name);
    for (const auto& visible : visible_) {
      // The command's own global options are also in visible_, and a subcommand may reuse a
      // parent's name; without this check such names would be listed twice.
      if (std::find(names.begin(), names.end(), visible.def->long_name) == names.end()) {
        names.push_back(visible.def->long_name);
      }
    }
    names.push_back("help");
    return names;
  }

  // Required options must be present, unless an option ended the parse; then the defaults of
  // absent options apply.
  Stop finish(const Command& command, Matches& matches) {
    std::string missing;
    for (const auto& option : command.options) {
      // Collected into one report, so the user sees at once what this command lacks.
      if (option.required && !ended_ && !matches.contains(option.id)) missing += "  " + option_usage(option) + "\n";
    }
    if (!missing.empty()) return usage_error("error: the following required arguments were not provided:\n" + missing);
    for (const auto& option : command.options) {
      // Runs after the check for required options, so a default does not satisfy one. The text is
      // stored as it stands, without the allowed_values check that long_option makes.
      if (option.default_text && !matches.contains(option.id)) {
        matches.entry(option.id).values.push_back(*option.default_text);
      }
    }
    return std::nullopt;
  }

  // ---- Outcomes ----

  enum class HelpKind { Help, NoArgsHelp };

  // Copies the path and the visible globals as they are now, because parse_command shrinks both
  // stacks while the stop travels up.
  ParseStop make_stop(ParseStop::Kind kind) const {
    ParseStop stop;
    stop.kind_ = kind;
    stop.bin_name_ = bin_name_;
    stop.path_ = path_;
    for (const auto& visible : visible_) stop.globals_.push_back(visible.def);
    stop.about_help_command_ = about_help_command_;
    return stop;
  }

  Stop help(HelpKind kind) const {
    return make_stop(kind == HelpKind::Help ? ParseStop::Kind::Help : ParseStop::Kind::NoArgsHelp);
  }

  Stop usage_error(std::string lines) const {
    ParseStop stop = make_stop(ParseStop::Kind::UsageError);
    stop.error_lines_ = std::move(lines);
    return stop;
  }

  Stop used_twice(const OptionDef& option) const {
    return usage_error("error: the argument " + in_quotes(option_usage(option)) + " cannot be used multiple times\n");
  }

  Stop invalid_utf8() const { return usage_error("error: invalid UTF-8 was detected in one or more arguments\n"); }

  Stop unexpected_value(std::string_view option, std::size_t at, std::string_view value) const {
    // The value may stand in the same word as the option, as in "--flag=value", so the whole word
    // at this index decides whether it can be quoted.
    if (secret_at_[at] != nullptr) return hidden_argument(at);
    return usage_error("error: unexpected value " + in_quotes(value) + " for " + in_quotes(option) +
                       " found; no more were expected\n");
  }

  Stop missing_value(const OptionDef& option) const {
    return usage_error("error: a value is required for " + in_quotes(option_usage(option)) +
                       " but none was supplied\n");
  }

  Stop invalid_value(const OptionDef& option, std::string_view value, std::size_t at) const {
    if (secret_at_[at] != nullptr) return hidden_argument(at);
    const std::vector<std::string_view> allowed(option.allowed_values.begin(), option.allowed_values.end());
    std::string lines = "error: invalid value " + in_quotes(value) + " for " + in_quotes(option_usage(option)) + "\n" +
                        "  [possible values: " + joined(allowed) + "]\n";
    if (const auto similar = most_similar(value, allowed)) lines += similar_tip("value", *similar);
    return usage_error(std::move(lines));
  }

  // `as_value`, when given, is how the word would have been passed as the previous option's value.
  Stop unknown_option(const Command& command, std::size_t at, std::optional<std::string> as_value = {}) const {
    if (secret_at_[at] != nullptr) return hidden_argument(at);
    const std::string_view word = words_[at];
    // For "--titel=x" just "--titel" is quoted and compared. The words passed here start with '-'
    // and have at least two characters, which the substr calls below rely on.
    std::string_view name = word;
    if (word.starts_with("--")) name = word.substr(0, word.find('='));
    std::string lines = "error: unexpected argument " + in_quotes(name) + " found\n";
    const auto candidates = option_names(command);
    if (name.starts_with("--")) {
      if (const auto similar = most_similar(name.substr(2), candidates)) {
        // A similar known name wins over the as_value tip: a likely typo gets one suggestion, not
        // two.
        return usage_error(lines + similar_tip("argument", "--" + std::string(*similar)));
      }
    } else if (std::find(candidates.begin(), candidates.end(), name.substr(1)) != candidates.end()) {
      // "-item-id" for "--item-id": a dash short.
      return usage_error(lines + similar_tip("argument", "-" + std::string(name)));
    }
    if (as_value) lines += "\n  tip: to pass " + in_quotes(word) + " as a value, use " + in_quotes(*as_value) + "\n";
    return usage_error(std::move(lines));
  }

  std::vector<std::string_view> subcommand_names(const Command& command) const {
    std::vector<std::string_view> names;
    for (const auto& sub : command.subcommands) names.push_back(sub.name);
    // The built-in is not in command.subcommands, so it is added by hand to be listed and
    // suggested like the others.
    names.push_back(HELP_COMMAND);
    return names;
  }

  Stop unrecognized_subcommand(const Command& command, std::size_t at) const {
    if (secret_at_[at] != nullptr) return hidden_argument(at);
    const std::string_view word = words_[at];
    std::string lines = "error: unrecognized subcommand " + in_quotes(word) + "\n";
    if (const auto similar = most_similar(word, subcommand_names(command)))
      lines += similar_tip("subcommand", *similar);
    return usage_error(std::move(lines));
  }

  Stop unexpected_argument(std::size_t at) const {
    if (secret_at_[at] != nullptr) return hidden_argument(at);
    return usage_error("error: unexpected argument " + in_quotes(words_[at]) + " found\n");
  }

  // A word that may hold a credential is described, never shown, and no similar name is suggested
  // for it: a suggestion would tell what the credential resembles.
  Stop hidden_argument(std::size_t at) const {
    // Needs a marked word: secret_at_[at] is dereferenced, so callers test it first.
    return usage_error("error: unexpected argument found (not shown: it may hold the value of " +
                       in_quotes(option_usage(*secret_at_[at])) + ")\n");
  }

  Stop missing_secret_value(const OptionDef& option) const {
    // The tip shows the placeholder VALUE where unknown_option would quote the word, since the
    // word may be the secret.
    return usage_error("error: a value is required for " + in_quotes(option_usage(option)) +
                       " but none was supplied\n\n  tip: to pass a value that begins with '-', use " +
                       in_quotes("--" + option.long_name + "=VALUE") + "\n");
  }

  // Which words may hold the value of a secret option, whatever the parse makes of them: the word
  // after "--name" or after an empty "--name=", every "--name=..." word, and a value glued to the
  // name ("--nameVALUE"). Marked up front so that no report, wherever it stops, can show one.
  void mark_secret_words(const Command& root) {
    // With a secret option "token", the words "--token abc" mark "abc", "--token=abc" and
    // "--tokenabc" mark themselves, and "--token= abc" marks both. A longer name such as
    // "--token-file" is marked as well. That costs some detail in an error message, while parsing
    // itself does not look at the marks.
    std::vector<const OptionDef*> secrets;
    collect_secret_options(root, secrets);
    // One slot per word, so the reports can index it with any word position they are given.
    secret_at_.assign(words_.size(), nullptr);
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const std::string_view word = words_[i];
      for (const OptionDef* option : secrets) {
        const std::string name = "--" + option->long_name;
        if (!word.starts_with(name)) continue;
        const std::string_view rest = word.substr(name.size());
        if (!rest.empty()) secret_at_[i] = option;
        if ((rest.empty() || rest == "=") && i + 1 < words_.size()) secret_at_[i + 1] = option;
      }
    }
  }

  // Covers the whole tree and not just the chosen path, because the marks are set before it is
  // known which subcommand the words select.
  static void collect_secret_options(const Command& command, std::vector<const OptionDef*>& secrets) {
    for (const auto& option : command.options) {
      if (option.secret) secrets.push_back(&option);
    }
    for (const auto& sub : command.subcommands) collect_secret_options(sub, secrets);
  }

  Stop missing_subcommand(const Command& command) const {
    return usage_error("error: " + in_quotes(command_name(bin_name_, path_)) +
                       " requires a subcommand but one was not provided\n" +
                       "  [subcommands: " + joined(subcommand_names(command)) + "]\n");
  }

  const Command& root_;
  std::string bin_name_;
  std::span<const std::string> words_;
  // Index of the next unread word, shared by the recursion levels. It moves forward only, so a
  // word is consumed once.
  std::size_t next_ = 0;
  // From the root to the command being parsed; help_command extends it to the command asked about.
  std::vector<const Command*> path_;
  std::vector<VisibleOption> visible_;       // global options of the commands on the path
  std::vector<const OptionDef*> secret_at_;  // per word: the secret option whose value it may hold
  // The help wanted is that of the built-in help command itself; render then uses its usage line
  // and page.
  bool about_help_command_ = false;
  bool ended_ = false;  // an option that ends the parse was met
};

std::expected<Matches, ParseStop> parse(const Command& root, std::span<const std::string> args) {
  return Parser(root, args).run();
}

ParseStop usage_error_after(const Command& root, const Matches& matches, std::span<const std::string> args,
                            std::string lines) {
  // For errors found after a parse that succeeded. Walking down the Matches chain rebuilds the
  // path and the globals the parser held at the innermost command, so the report looks like the
  // parser's own. The lines are used as given: the hiding of secret words does not reach them.
  ParseStop stop;
  stop.kind_ = ParseStop::Kind::UsageError;
  stop.bin_name_ = program_name(root, args);
  for (const Matches* level = &matches; level != nullptr;
       level = level->subcommand_name() ? &level->subcommand() : nullptr) {
    const Command* command = level->command();
    // A Matches that no parse has filled in may name no command; the root then stands in below, so
    // that the path is not empty.
    if (command == nullptr) break;
    stop.path_.push_back(command);
    for (const auto& option : command->options) {
      if (option.scope == Scope::Global) stop.globals_.push_back(&option);
    }
  }
  if (stop.path_.empty()) stop.path_.push_back(&root);
  stop.error_lines_ = std::move(lines);
  return stop;
}

int print_stop(const ParseStop& stop, std::string_view program, std::ostream& out, std::ostream& err) {
  std::ostream& stream = stop.to_stdout() ? out : err;
  stream << stop.render();
  // Flushed before the stream is tested, because a failed write may not show until the buffer is
  // written out.
  stream.flush();
  // Lost help on standard output changes the exit status and is reported on the error stream. When
  // the error stream itself fails there is nowhere left to report it, and the stop's own status
  // stands.
  if (!stream && stop.to_stdout()) {
    err << program << ": cannot write the help to standard output\n";
    err.flush();
    return OUTPUT_FAULT_STATUS;
  }
  return stop.exit_status();
}

std::string ParseStop::render() const {
  const std::string usage =
      about_help_command_ ? help_command_usage(bin_name_, path_) : usage_line(bin_name_, path_, globals_);
  // Errors are tested first, so a mistake made inside "tool help ..." gives an error report,
  // though with the help command's usage line when about_help_command_ is set. The last return
  // needs a path that is not empty.
  if (kind_ == Kind::UsageError) return usage_report(error_lines_, usage);
  if (about_help_command_) return help_command_page(usage);
  return help_page(usage, *path_.back(), globals_);
}

}  // namespace kestrova::command_line
