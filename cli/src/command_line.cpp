// A small table-driven command-line parser: commands, long options, help and usage errors.
#include "command_line.hpp"

#include "number_text.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestrova::cli {
namespace {

// Parses the words in one pass, left to right, with a single cursor shared by all levels: each
// subcommand recurses into its own nested matches and takes every word that is left. Whatever ends
// the parse early, be it help or an error, becomes a stop that copies the current command path and
// visible global options, so the text can be rendered after the parser is gone. Words that may
// hold secrets are marked before parsing starts, and the error builders that quote a word check
// those marks first. Matches and stops point into the command tree, which must outlive them.
constexpr std::string_view HELP_COMMAND = "help";
constexpr std::string_view HELP_COMMAND_ABOUT = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view HELP_OPTION_ABOUT = "Print help";
constexpr std::string_view CLOSING_HINT = "For more information, try '--help'.";
// Mature parsers suggest a name once its Jaro similarity passes this mark.
constexpr double SIMILARITY_MARK = 0.7;

// Upper-cases ASCII letters only and leaves other characters alone, independent of the locale: the
// id "base_url" gives "<BASE_URL>".
std::string placeholder(const OptionDef& option) {
  std::string text = "<";
  for (const char c : option.id) {
    text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return text + ">";
}

// "--item-id <ITEM_ID>", or "--flag" for a flag: how errors and usage lines name an option.
std::string option_usage(const OptionDef& option) {
  std::string text = "--" + option.long_name;
  if (option.kind != ValueKind::Flag) text += " " + placeholder(option);
  return text;
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string joined(const std::vector<std::string_view>& items) {
  std::string text;
  for (const auto item : items) {
    if (!text.empty()) text += ", ";
    text += item;
  }
  return text;
}

// Without a newline, find returns npos and substr then keeps the whole text.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The most similar candidate above the mark, or nothing.
std::optional<std::string_view> most_similar(std::string_view word, const std::vector<std::string_view>& candidates) {
  std::optional<std::string_view> best;
  // Starting at the mark with a strict comparison means a score of exactly 0.7 earns no
  // suggestion, and among equal scores the earliest candidate wins.
  double best_score = SIMILARITY_MARK;
  for (const auto candidate : candidates) {
    const double score = jaro_similarity(word, candidate);
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

std::string tip(std::string_view what, std::string_view suggestion) {
  return "\n  tip: a similar " + std::string(what) + " exists: " + in_quotes(suggestion) + "\n";
}

// "/usr/bin/tool" gives "tool". A path that ends in a slash gives an empty name, which the parser
// replaces with the root command's name.
std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An option together with the matches that receive its value. `store` is null for entries added
// while walking a `help` path; those serve only to list options in the output and must not be
// written through.
struct VisibleOption {
  const OptionDef* def;
  Matches* store;
};

void pad_to(std::string& text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
}

// Rows of a help section: the left column padded to a common width, then two blanks and the
// right column; no trailing blanks when the right column is empty.
std::string section(std::string_view heading, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string text = std::string(heading) + ":\n";
  for (const auto& [left, right] : rows) {
    std::string line = left;
    if (!right.empty()) {
      // With left columns of 8 and 12 characters, the right column of both rows starts after 14.
      pad_to(line, width + 2);
      line += right;
    }
    text += line + "\n";
  }
  return text;
}

// Joins the help text and the bracketed notes with single blanks, so an option without help text
// starts directly with its first note, such as "[default: 20]".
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

// ---- Matches ----

const Matches::Entry* Matches::find(std::string_view id) const {
  for (const auto& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Finds the entry or creates an empty one. Creating it is already enough to make contains() true,
// which is how a flag is recorded without a value.
Matches::Entry& Matches::entry(std::string_view id) {
  for (auto& e : entries_) {
    if (e.id == id) return e;
  }
  return entries_.emplace_back(Entry{std::string(id), {}});
}

// Gives the first value of a repeated option. A flag that was given has an entry but no values, so
// it yields nothing here; ask contains() for flags.
std::optional<std::string_view> Matches::value(std::string_view id) const {
  const Entry* e = find(id);
  if (e == nullptr || e->values.empty()) return std::nullopt;
  return e->values.front();
}

// The span looks into this object, so it must not be used after the matches are gone. An absent
// option gives an empty span.
std::span<const std::string> Matches::values(std::string_view id) const {
  const Entry* e = find(id);
  if (e == nullptr) return {};
  return e->values;
}

bool Matches::contains(std::string_view id) const { return find(id) != nullptr; }

std::optional<std::string_view> Matches::subcommand_name() const {
  if (!subcommand_) return std::nullopt;
  return subcommand_name_;
}

// Call only when subcommand_name() returned a name. The assert disappears in builds with NDEBUG,
// where a null pointer would be dereferenced.
const Matches& Matches::subcommand() const {
  assert(subcommand_ != nullptr);
  return *subcommand_;
}

// ---- The parser ----

class Parser {
 public:
  // The program path is dropped, so word index 0 is args[1]. An empty argument list, an empty file
  // name or one that is not UTF-8 falls back to the root's name. Marking secrets comes last
  // because it needs `words_` to be set.
  Parser(const Command& root, std::span<const std::string> args) : root_(root) {
    if (!args.empty()) {
      words_ = args.subspan(1);
      bin_name_ = file_name_of(args.front());
    }
    if (bin_name_.empty() || !is_valid_utf8(bin_name_)) bin_name_ = root.name;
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
    // Remembers how many global options the ancestors contributed, so that the resize below
    // removes just those added from here down.
    const std::size_t globals_before = visible_.size();
    for (const auto& option : command.options) {
      // Each global option is tied to the matches of the command that declares it. A global option
      // of the root typed after a subcommand is therefore still stored in the root's matches, not
      // in the subcommand's.
      if (option.scope == Scope::Global) visible_.push_back({&option, &matches});
    }
    Stop stop = parse_words(command, matches);
    // By now the words of a chosen subcommand have been consumed too, so a required global option
    // typed after the subcommand counts as present. Running this check earlier would reject it.
    if (!stop) stop = finish(command, matches);
    visible_.resize(globals_before);
    path_.pop_back();
    return stop;
  }

  Stop parse_words(const Command& command, Matches& matches) {
    // For a subcommand this is the index just after its name. If the cursor has not moved from
    // here by the end, the command was given no words at all.
    const std::size_t first = next_;
    bool options_ended = false;
    while (next_ < words_.size()) {
      // The index is kept because the secret marks are looked up by position, not by text. The
      // cursor moves on first so that an option can take the next word as its value.
      const std::size_t at = next_++;
      const std::string& word = words_[at];
      if (!is_valid_utf8(word)) return invalid_utf8();
      if (!options_ended) {
        // After the first "--" every further word, even a subcommand name or a second "--", ends
        // up as an unexpected argument, since commands here take no positional words.
        if (word == "--") {
          options_ended = true;
          continue;
        }
        if (word.starts_with("--")) {
          if (Stop stop = long_option(command, matches, at)) return stop;
          continue;
        }
        if (word == "-h") return help(HelpKind::Help);
        // A lone "-" is not treated as an option and goes on to the subcommand or unexpected
        // argument handling.
        if (word.size() > 1 && word.front() == '-') return unknown_option(command, at);
        // Returning here hands all remaining words to the subcommand; this command's loop does not
        // resume.
        if (!command.subcommands.empty()) return choose_subcommand(command, matches, at);
      }
      return unexpected_argument(at);
    }
    if (!command.subcommands.empty() && command.subcommand_required && !matches.subcommand_) {
      // No words at all may mean a request for guidance, so the command can opt for its help. If
      // options were given but no subcommand, the error below is reported instead.
      if (command.help_when_no_args && next_ == first) return help(HelpKind::NoArgsHelp);
      return missing_subcommand(command);
    }
    return std::nullopt;
  }

  Stop choose_subcommand(const Command& command, Matches& matches, std::size_t at) {
    const std::string& word = words_[at];
    // Checked before the table, so a declared subcommand with this name would never be reached.
    if (word == HELP_COMMAND) return help_command(command);
    for (const auto& sub : command.subcommands) {
      if (sub.name != word) continue;
      matches.subcommand_name_ = word;
      // The nested matches must exist before the recursion, because that command's options are
      // stored in them while its words are read.
      matches.subcommand_ = std::make_unique<Matches>();
      return parse_command(sub, *matches.subcommand_);
    }
    return unrecognized_subcommand(command, at);
  }

  // The built-in `help` subcommand: the words after it name a path of subcommands.
  Stop help_command(const Command& command) {
    // The path length before the named subcommands are appended. For "tool help item --help" the
    // path has grown to include "item"; cutting it back makes the usage line read "tool help
    // [COMMAND]...".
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
        // "help help" asks about the help command itself. This holds only where the target has
        // subcommands, since a command without any offers no `help` of its own.
        if (word == HELP_COMMAND && !target->subcommands.empty()) {
          about_help();
          return help(HelpKind::Help);
        }
        return unrecognized_subcommand(*target, at);
      }
      target = &*sub;
      // The additions to the path and the visible options are not undone here: every way out of
      // this function returns a stop, and make_stop has copied both lists by then.
      path_.push_back(target);
      for (const auto& option : target->options) {
        if (option.scope == Scope::Global) visible_.push_back({&option, nullptr});
      }
    }
    return help(HelpKind::Help);
  }

  Stop long_option(const Command& command, Matches& matches, std::size_t at) {
    const std::string& word = words_[at];
    const std::string_view body = std::string_view(word).substr(2);
    const auto eq = body.find('=');
    // Only the first '=' separates, so "--query=a=b" has the name "query" and the value "a=b".
    // Without one, the name is the whole body.
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> attached;
    // "--name=" attaches an empty value, which differs from no attached value: the following word
    // is then not taken.
    if (eq != std::string_view::npos) attached = body.substr(eq + 1);

    // Handled before the lookup, so an option declared with this long name would never be found.
    if (name == "help") {
      if (attached) return unexpected_value("--help", at, *attached);
      return help(HelpKind::Help);
    }
    const auto found = lookup(command, matches, name);
    if (!found) return unknown_option(command, at);
    const OptionDef& option = *found->def;
    Matches& store = *found->store;

    // The check uses the store of the declaring command, so a global option given once before and
    // once after a subcommand counts as given twice. Defaults cannot trigger it, because they are
    // added only after all words have been read.
    if (option.kind != ValueKind::Repeated && store.contains(option.id)) {
      return usage_error("error: the argument " + in_quotes(option_usage(option)) + " cannot be used multiple times\n");
    }
    if (option.kind == ValueKind::Flag) {
      if (attached) return unexpected_value(option_usage(option), at, *attached);
      // Creates the entry without a value; its presence is the flag's whole result.
      store.entry(option.id);
      return std::nullopt;
    }

    std::string value;
    std::size_t value_at = at;
    if (attached) {
      value = *attached;
    } else {
      if (next_ >= words_.size()) return missing_value(option);
      const std::string& next = words_[next_];
      if (!takes_as_value(command, next)) {
        // A following "--" or known option shows that the value was forgotten. Any other word with
        // a leading dash gets the more specific reports below.
        if (next == "--" || names_option(command, matches, next)) return missing_value(option);
        const std::size_t next_at = next_++;
        // Most likely a value that starts with a dash: say how to pass one, without repeating a
        // secret one.
        if (option.secret) return missing_secret_value(option);
        if (!is_valid_utf8(next)) return invalid_utf8();
        return unknown_option(command, next_at, "--" + option.long_name + "=" + next);
      }
      // Errors about the value must use the index of the word that holds it, because the secret
      // mark sits on that word rather than on the option's name.
      value_at = next_++;
      if (!is_valid_utf8(next)) return invalid_utf8();
      value = next;
    }
    // The comparison is exact and case-sensitive. An empty list means that any value is accepted.
    if (!option.allowed_values.empty() &&
        std::find(option.allowed_values.begin(), option.allowed_values.end(), value) == option.allowed_values.end()) {
      return invalid_value(option, value, value_at);
    }
    store.entry(option.id).values.push_back(std::move(value));
    return std::nullopt;
  }

  // A word after an option that wants a value is that value unless it looks like an option
  // itself; a lone "-" and, where allowed, negative numbers are values.
  static bool takes_as_value(const Command& command, std::string_view word) {
    // The empty word and a lone "-" pass here. Where negative numbers are allowed, "-5" is also a
    // value, while a word starting with "--" never is.
    if (word.size() < 2 || word.front() != '-') return true;
    return command.allow_negative_numbers && !word.starts_with("--") && is_decimal_number(word);
  }

  // The part after '=' is cut off before the lookup, so "--limit=3" counts as naming the option
  // "limit".
  bool names_option(const Command& command, Matches& matches, std::string_view word) const {
    if (word == "-h" || word == "--help" || word.starts_with("--help=")) return true;
    if (!word.starts_with("--")) return false;
    const std::string_view body = word.substr(2);
    return lookup(command, matches, body.substr(0, body.find('='))).has_value();
  }

  // The command's own options first, then the global options of its ancestors, innermost first.
  std::optional<VisibleOption> lookup(const Command& command, Matches& matches, std::string_view name) const {
    for (const auto& option : command.options) {
      if (option.long_name == name) return VisibleOption{&option, &matches};
    }
    // Walking backwards finds the innermost declaration first, so a subcommand's global option
    // hides one of the same name further out.
    for (auto it = visible_.rbegin(); it != visible_.rend(); ++it) {
      if (it->def->long_name == name) return *it;
    }
    return std::nullopt;
  }

  std::vector<std::string_view> option_names(const Command& command) const {
    std::vector<std::string_view> names;
    for (const auto& option : command.options) names.push_back(option.long_name);
    for (const auto& visible : visible_) {
      // The command's own global options are in both lists, so duplicates are skipped.
      if (std::find(names.begin(), names.end(), visible.def->long_name) == names.end()) {
        names.push_back(visible.def->long_name);
      }
    }
    names.push_back("help");
    return names;
  }

  // Required options must be present; then the defaults of absent options apply.
  Stop finish(const Command& command, Matches& matches) {
    // Collects all missing options, so that one error names them together.
    std::string missing;
    for (const auto& option : command.options) {
      if (option.required && !matches.contains(option.id)) missing += "  " + option_usage(option) + "\n";
    }
    if (!missing.empty()) return usage_error("error: the following required arguments were not provided:\n" + missing);
    // Must follow the check above: a default does not satisfy a required option. From here on
    // contains() is true for a defaulted option as well and no longer shows whether the user typed
    // it.
    for (const auto& option : command.options) {
      if (option.default_text && !matches.contains(option.id)) {
        matches.entry(option.id).values.push_back(*option.default_text);
      }
    }
    return std::nullopt;
  }

  // ---- Outcomes ----

  enum class HelpKind { Help, NoArgsHelp };

  // Copies the path and the visible options as they are now. It has to be called before
  // parse_command unwinds, or the usage line would describe an outer command.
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

  // `lines` must end with a newline, because render() adds one more to leave a blank line before
  // the usage.
  Stop usage_error(std::string lines) const {
    ParseStop stop = make_stop(ParseStop::Kind::UsageError);
    stop.error_lines_ = std::move(lines);
    return stop;
  }

  Stop invalid_utf8() const { return usage_error("error: invalid UTF-8 was detected in one or more arguments\n"); }

  Stop unexpected_value(std::string_view option, std::size_t at, std::string_view value) const {
    if (secret_at_[at] != nullptr) return hidden_argument(at);
    return usage_error("error: unexpected value " + in_quotes(value) + " for " + in_quotes(option) +
                       " found; no more were expected\n");
  }

  Stop missing_value(const OptionDef& option) const {
    return usage_error("error: a value is required for " + in_quotes(option_usage(option)) + " but none was supplied\n");
  }

  Stop invalid_value(const OptionDef& option, std::string_view value, std::size_t at) const {
    if (secret_at_[at] != nullptr) return hidden_argument(at);
    const std::vector<std::string_view> allowed(option.allowed_values.begin(), option.allowed_values.end());
    std::string lines = "error: invalid value " + in_quotes(value) + " for " + in_quotes(option_usage(option)) + "\n" +
                        "  [possible values: " + joined(allowed) + "]\n";
    if (const auto similar = most_similar(value, allowed)) lines += tip("value", *similar);
    return usage_error(std::move(lines));
  }

  // `as_value`, when given, is how the word would have been passed as the previous option's value.
  Stop unknown_option(const Command& command, std::size_t at, std::optional<std::string> as_value = {}) const {
    if (secret_at_[at] != nullptr) return hidden_argument(at);
    const std::string_view word = words_[at];
    std::string_view name = word;
    // Only the name is quoted back: "--itm-id=5" is reported as "--itm-id".
    if (word.starts_with("--")) name = word.substr(0, word.find('='));
    std::string lines = "error: unexpected argument " + in_quotes(name) + " found\n";
    const auto candidates = option_names(command);
    if (name.starts_with("--")) {
      // A similar name returns at once, so the tip on passing the word as a value appears only
      // when no option resembles it.
      if (const auto similar = most_similar(name.substr(2), candidates)) {
        return usage_error(lines + tip("argument", "--" + std::string(*similar)));
      }
    } else if (std::find(candidates.begin(), candidates.end(), name.substr(1)) != candidates.end()) {
      // "-item-id" for "--item-id": a dash short.
      return usage_error(lines + tip("argument", "-" + std::string(name)));
    }
    if (as_value) lines += "\n  tip: to pass " + in_quotes(word) + " as a value, use " + in_quotes(*as_value) + "\n";
    return usage_error(std::move(lines));
  }

  std::vector<std::string_view> subcommand_names(const Command& command) const {
    std::vector<std::string_view> names;
    for (const auto& sub : command.subcommands) names.push_back(sub.name);
    // The built-in command is not in the table, so it is added here for suggestions and listings.
    names.push_back(HELP_COMMAND);
    return names;
  }

  Stop unrecognized_subcommand(const Command& command, std::size_t at) const {
    if (secret_at_[at] != nullptr) return hidden_argument(at);
    const std::string_view word = words_[at];
    std::string lines = "error: unrecognized subcommand " + in_quotes(word) + "\n";
    if (const auto similar = most_similar(word, subcommand_names(command))) lines += tip("subcommand", *similar);
    return usage_error(std::move(lines));
  }

  Stop unexpected_argument(std::size_t at) const {
    if (secret_at_[at] != nullptr) return hidden_argument(at);
    return usage_error("error: unexpected argument " + in_quotes(words_[at]) + " found\n");
  }

  // A word that may hold a credential is described, never shown, and no similar name is suggested
  // for it: a suggestion would tell what the credential resembles.
  Stop hidden_argument(std::size_t at) const {
    return usage_error("error: unexpected argument found (not shown: it may hold the value of " +
                       in_quotes(option_usage(*secret_at_[at])) + ")\n");
  }

  Stop missing_secret_value(const OptionDef& option) const {
    return usage_error("error: a value is required for " + in_quotes(option_usage(option)) +
                       " but none was supplied\n\n  tip: to pass a value that begins with '-', use " +
                       in_quotes("--" + option.long_name + "=VALUE") + "\n");
  }

  // Which words may hold the value of a secret option, whatever the parse makes of them: the word
  // after "--name" or after an empty "--name=", every "--name=..." word, and a value glued to the
  // name ("--nameVALUE"). Marked up front so that no report, wherever it stops, can show one.
  void mark_secret_words(const Command& root) {
    std::vector<const OptionDef*> secrets;
    // Searches the whole tree, not just the commands on the path, so that a secret option typed
    // under the wrong command is still recognised.
    collect_secret_options(root, secrets);
    // One slot per word, so any index into the words is also valid here.
    secret_at_.assign(words_.size(), nullptr);
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const std::string_view word = words_[i];
      for (const OptionDef* option : secrets) {
        const std::string name = "--" + option->long_name;
        if (!word.starts_with(name)) continue;
        const std::string_view rest = word.substr(name.size());
        // With a secret option "token", the words "--token", "abc" mark index 1, and "--token=abc"
        // marks its own index. The prefix test leans towards hiding: "--tokens" is marked too.
        if (!rest.empty()) secret_at_[i] = option;
        if ((rest.empty() || rest == "=") && i + 1 < words_.size()) secret_at_[i + 1] = option;
      }
    }
  }

  static void collect_secret_options(const Command& command, std::vector<const OptionDef*>& secrets) {
    for (const auto& option : command.options) {
      if (option.secret) secrets.push_back(&option);
    }
    for (const auto& sub : command.subcommands) collect_secret_options(sub, secrets);
  }

  Stop missing_subcommand(const Command& command) const {
    std::string name = bin_name_;
    // Starts at 1 because path entry 0 is the root, which is shown under the name the program was
    // called by.
    for (std::size_t i = 1; i < path_.size(); ++i) name += " " + path_[i]->name;
    return usage_error("error: " + in_quotes(name) + " requires a subcommand but one was not provided\n" +
                       "  [subcommands: " + joined(subcommand_names(command)) + "]\n");
  }

  const Command& root_;
  std::span<const std::string> words_;
  // Index of the next unread word. It only moves forward and is shared by all levels of the
  // recursion.
  std::size_t next_ = 0;
  std::string bin_name_;
  std::vector<const Command*> path_;
  std::vector<VisibleOption> visible_;  // global options of the commands on the path
  std::vector<const OptionDef*> secret_at_;  // per word: the secret option whose value it may hold
  // Set when help is asked about the `help` command itself; the usage line and the help text then
  // take a different form.
  bool about_help_command_ = false;
};

std::expected<Matches, ParseStop> parse(const Command& root, std::span<const std::string> args) {
  return Parser(root, args).run();
}

// ---- Rendering ----

namespace {

std::string usage_line(std::string_view bin_name, const std::vector<const Command*>& path,
                       const std::vector<const OptionDef*>& globals, bool about_help_command) {
  std::string text = "Usage: " + std::string(bin_name);
  for (std::size_t i = 1; i < path.size(); ++i) text += " " + path[i]->name;
  if (about_help_command) return text + " help [COMMAND]...";
  const Command& command = *path.back();
  // Required options are spelled out one by one, so "[OPTIONS]" appears only if at least one
  // option can be left out. The built-in help option does not count.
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

std::string help_text(const std::string& usage, const Command& command, const std::vector<const OptionDef*>& globals) {
  std::string text;
  if (!command.about.empty()) text += command.about + "\n\n";
  text += usage + "\n";
  if (!command.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    // The list shows only the first line of each description; the full text appears in that
    // command's own help.
    for (const auto& sub : command.subcommands) rows.emplace_back("  " + sub.name, std::string(first_line(sub.about)));
    rows.emplace_back("  " + std::string(HELP_COMMAND), std::string(HELP_COMMAND_ABOUT));
    text += "\n" + section("Commands", rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  // Six blanks are the width of "  -h, ", so long names line up with "--help" in the last row.
  for (const auto& option : command.options) rows.emplace_back("      " + option_usage(option), option_help(option));
  for (const auto* option : globals) {
    // Compares addresses, not names: the command's own global options are also in `globals` and
    // would otherwise be listed twice.
    const bool own = std::any_of(command.options.begin(), command.options.end(),
                                 [option](const OptionDef& o) { return &o == option; });
    if (!own) rows.emplace_back("      " + option_usage(*option), option_help(*option));
  }
  rows.emplace_back("  -h, --help", std::string(HELP_OPTION_ABOUT));
  text += "\n" + section("Options", rows);
  return text;
}

}  // namespace

std::string ParseStop::render() const {
  const std::string usage = usage_line(bin_name_, path_, globals_, about_help_command_);
  if (kind_ != Kind::UsageError) {
    if (about_help_command_) {
      return std::string(HELP_COMMAND_ABOUT) + "\n\n" + usage + "\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
    }
    // The path is never empty here, because parse_command adds its command before anything can
    // stop the parse.
    return help_text(usage, *path_.back(), globals_);
  }
  return error_lines_ + "\n" + usage + "\n\n" + std::string(CLOSING_HINT) + "\n";
}

// ---- Text helpers ----

double jaro_similarity(std::string_view a, std::string_view b) {
  // The empty cases are settled first because the formula divides by both lengths. Two empty texts
  // count as equal.
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t longer = std::max(a.size(), b.size());
  // Equal characters match only within this distance of each other. The guard keeps the unsigned
  // subtraction from wrapping for a length of 1; a length of 6 gives 2.
  const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t from = i > window ? i - window : 0;
    const std::size_t to = std::min(b.size(), i + window + 1);
    for (std::size_t j = from; j < to; ++j) {
      // Each character of `b` can be used once, so repeated letters do not match the same position
      // twice.
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = true;
      b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t j = 0;
  // Compares the matched characters of both texts in order. Both sides have the same number of
  // marks, so `j` finds a partner for each marked character of `a` without running past the end.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const auto m = static_cast<double>(matches);
  // A swapped pair is counted at both of its positions, hence the halving. "lsit" against "list"
  // has 4 matches and 2 differing positions, so t is 1 and the result is (1 + 1 + 3/4) / 3, about
  // 0.92, enough for a suggestion.
  const double t = static_cast<double>(transpositions) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

}  // namespace kestrova::cli
