// The generic parser on a small command tree of its own: matches, help, usage errors and tips.
#include <kestrova/command_line.hpp>
#include <kestrova/utf8.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::command_line {
namespace {

OptionDef option(std::string id, std::string help, ValueKind kind = ValueKind::Single) {
  OptionDef def;
  def.long_name = id;
  for (auto& c : def.long_name) c = c == '_' ? '-' : c;
  def.id = std::move(id);
  def.help = std::move(help);
  def.kind = kind;
  return def;
}

OptionDef global(std::string id) {
  OptionDef def = option(std::move(id), "");
  def.scope = Scope::Global;
  return def;
}

// A shop with one command of every kind of option, one with a required option, and one bare.
Command shop() {
  Command root;
  root.name = "shop";
  root.about = "Shop front end.";
  root.subcommand_required = true;
  root.help_when_no_args = true;
  root.options = {global("token"), global("base_url")};
  root.options.front().secret = true;

  Command find;
  find.name = "find-items";
  find.about = "Find items for sale.\n\nRequires scope: items:read";
  find.allow_negative_numbers = true;
  OptionDef sort = option("sort", "");
  sort.allowed_values = {"newest", "price_asc", "price_desc"};
  sort.default_text = "newest";
  find.options = {option("category_id", "Filter by category"), option("min_price", "Minimum price"), sort,
                  option("tags", "Tag to match", ValueKind::Repeated),
                  option("used", "Only used items", ValueKind::Flag)};

  Command get;
  get.name = "get-item";
  get.about = "Get one item.";
  OptionDef item_id = option("item_id", "Item ID");
  item_id.required = true;
  get.options = {item_id};

  Command catalog;
  catalog.name = "catalog";
  catalog.about = "List everything.";

  root.subcommands = {find, get, catalog};
  return root;
}

std::vector<std::string> command_line(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/tools/bin/shop");
  return words;
}

// "token=t find-items{min_price=-5 sort=newest tags=a|b used}": the ids that occurred, in a fixed order.
std::string describe(const Matches& root) {
  std::string text;
  const auto add = [&text](const Matches& m, std::string_view id) {
    if (!m.contains(id)) return;
    if (!text.empty() && text.back() != '{') text += ' ';
    text += id;
    const auto values = m.values(id);
    for (std::size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "=" : "|") + values[i];
  };
  add(root, "token");
  add(root, "base_url");
  if (const auto name = root.subcommand_name()) {
    if (!text.empty()) text += ' ';
    text += std::string(*name) + "{";
    for (const auto id : {"category_id", "item_id", "min_price", "sort", "tags", "used"}) add(root.subcommand(), id);
    text += "}";
  }
  return text;
}

struct MatchCase {
  std::string_view name;
  std::vector<std::string> words;
  std::string_view expected;
};

TEST(CommandLineParse, MatchesOptionsAsGiven) {
  const MatchCase cases[] = {
      {"defaults apply", {"find-items"}, "find-items{sort=newest}"},
      {"value as next word", {"find-items", "--category-id", "5"}, "find-items{category_id=5 sort=newest}"},
      {"value after equals", {"find-items", "--category-id=5"}, "find-items{category_id=5 sort=newest}"},
      {"equals keeps later equals", {"find-items", "--tags=a=b"}, "find-items{sort=newest tags=a=b}"},
      {"empty value after equals", {"find-items", "--min-price="}, "find-items{min_price= sort=newest}"},
      {"empty value as next word", {"find-items", "--min-price", ""}, "find-items{min_price= sort=newest}"},
      {"negative integer", {"find-items", "--min-price", "-5"}, "find-items{min_price=-5 sort=newest}"},
      {"negative fraction", {"find-items", "--min-price", "-0.5"}, "find-items{min_price=-0.5 sort=newest}"},
      {"negative exponent", {"find-items", "--min-price", "-1e3"}, "find-items{min_price=-1e3 sort=newest}"},
      {"negative infinity word", {"find-items", "--min-price", "-inf"}, "find-items{min_price=-inf sort=newest}"},
      {"lone dash is a value", {"find-items", "--category-id", "-"}, "find-items{category_id=- sort=newest}"},
      {"allowed value", {"find-items", "--sort", "price_asc"}, "find-items{sort=price_asc}"},
      {"repeated in order, commas kept",
       {"find-items", "--tags", "b,c", "--tags", "a"},
       "find-items{sort=newest tags=b,c|a}"},
      {"flag", {"find-items", "--used"}, "find-items{sort=newest used}"},
      {"global before subcommand", {"--token", "t", "get-item", "--item-id", "1"}, "token=t get-item{item_id=1}"},
      {"global after subcommand", {"get-item", "--item-id", "1", "--token", "t"}, "token=t get-item{item_id=1}"},
      {"empty global counts", {"--base-url=", "catalog"}, "base_url= catalog{}"},
      {"double dash ends options", {"catalog", "--"}, "catalog{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = command_line(c.words);
    const Command root = shop();
    const auto matches = parse(root, args);
    ASSERT_TRUE(matches.has_value()) << matches.error().render();
    EXPECT_EQ(describe(*matches), c.expected);
  }
}

std::string usage_error(std::string_view lines, std::string_view usage) {
  return std::string(lines) + "\nUsage: " + std::string(usage) + "\n\nFor more information, try '--help'.\n";
}

struct ParseErrorCase {
  std::string_view name;
  std::vector<std::string> words;
  std::string expected;
};

TEST(CommandLineParse, UsageErrorsNameTheProblem) {
  const std::string root_usage = "shop [OPTIONS] <COMMAND>";
  const std::string find_usage = "shop find-items [OPTIONS]";
  const std::string get_usage = "shop get-item [OPTIONS] --item-id <ITEM_ID>";
  const ParseErrorCase cases[] = {
      {"underscore form of a subcommand",
       {"find_items"},
       usage_error("error: unrecognized subcommand 'find_items'\n\n  tip: a similar subcommand exists: 'find-items'\n",
                   root_usage)},
      {"unknown subcommand without a similar one",
       {"zzz"},
       usage_error("error: unrecognized subcommand 'zzz'\n", root_usage)},
      {"misspelt option",
       {"find-items", "--categry-id", "5"},
       usage_error(
           "error: unexpected argument '--categry-id' found\n\n  tip: a similar argument exists: '--category-id'\n",
           find_usage)},
      {"misspelt option with its value attached",
       {"find-items", "--categry-id=5"},
       usage_error(
           "error: unexpected argument '--categry-id' found\n\n  tip: a similar argument exists: '--category-id'\n",
           find_usage)},
      {"misspelt global after the subcommand",
       {"catalog", "--tokn", "x"},
       usage_error("error: unexpected argument '--tokn' found\n\n  tip: a similar argument exists: '--token'\n",
                   "shop catalog [OPTIONS]")},
      {"single dash for a long option",
       {"get-item", "-item-id", "3"},
       usage_error("error: unexpected argument '-item-id' found\n\n  tip: a similar argument exists: '--item-id'\n",
                   get_usage)},
      {"option of another subcommand",
       {"get-item", "--item-id", "1", "--sort", "newest"},
       usage_error("error: unexpected argument '--sort' found\n", get_usage)},
      {"version is not defined",
       {"--version"},
       usage_error("error: unexpected argument '--version' found\n", root_usage)},
      {"second occurrence",
       {"find-items", "--min-price", "1", "--min-price=2"},
       usage_error("error: the argument '--min-price <MIN_PRICE>' cannot be used multiple times\n", find_usage)},
      {"global given before and after",
       {"--token", "a", "catalog", "--token", "b"},
       usage_error("error: the argument '--token <TOKEN>' cannot be used multiple times\n", "shop catalog [OPTIONS]")},
      {"flag twice",
       {"find-items", "--used", "--used"},
       usage_error("error: the argument '--used' cannot be used multiple times\n", find_usage)},
      {"flag with a value",
       {"find-items", "--used=yes"},
       usage_error("error: unexpected value 'yes' for '--used' found; no more were expected\n", find_usage)},
      {"value outside the allowed ones",
       {"find-items", "--sort", "cheap"},
       usage_error(
           "error: invalid value 'cheap' for '--sort <SORT>'\n  [possible values: newest, price_asc, price_desc]\n",
           find_usage)},
      {"allowed value misspelt",
       {"find-items", "--sort=newst"},
       usage_error(
           "error: invalid value 'newst' for '--sort <SORT>'\n  [possible values: newest, price_asc, price_desc]\n"
           "\n  tip: a similar value exists: 'newest'\n",
           find_usage)},
      {"missing required option",
       {"get-item"},
       usage_error("error: the following required arguments were not provided:\n  --item-id <ITEM_ID>\n", get_usage)},
      {"value missing at the end",
       {"find-items", "--min-price"},
       usage_error("error: a value is required for '--min-price <MIN_PRICE>' but none was supplied\n", find_usage)},
      {"next option is not swallowed",
       {"find-items", "--min-price", "--sort", "newest"},
       usage_error("error: a value is required for '--min-price <MIN_PRICE>' but none was supplied\n", find_usage)},
      {"global option is not swallowed",
       {"find-items", "--min-price", "--token=x"},
       usage_error("error: a value is required for '--min-price <MIN_PRICE>' but none was supplied\n", find_usage)},
      {"help is not swallowed",
       {"find-items", "--min-price", "-h"},
       usage_error("error: a value is required for '--min-price <MIN_PRICE>' but none was supplied\n", find_usage)},
      {"double dash is not swallowed",
       {"find-items", "--min-price", "--"},
       usage_error("error: a value is required for '--min-price <MIN_PRICE>' but none was supplied\n", find_usage)},
      {"unknown option after an option",
       {"find-items", "--min-price", "--zebra"},
       usage_error("error: unexpected argument '--zebra' found\n\n"
                   "  tip: to pass '--zebra' as a value, use '--min-price=--zebra'\n",
                   find_usage)},
      {"negative number where none is allowed",
       {"get-item", "--item-id", "-5"},
       usage_error("error: unexpected argument '-5' found\n\n  tip: to pass '-5' as a value, use '--item-id=-5'\n",
                   get_usage)},
      {"dash word that is no number",
       {"find-items", "--min-price", "-5x"},
       usage_error("error: unexpected argument '-5x' found\n\n  tip: to pass '-5x' as a value, use '--min-price=-5x'\n",
                   find_usage)},
      {"misspelt option after an option",
       {"find-items", "--min-price", "--tag", "x"},
       usage_error("error: unexpected argument '--tag' found\n\n  tip: a similar argument exists: '--tags'\n",
                   find_usage)},
      {"stray value",
       {"catalog", "extra"},
       usage_error("error: unexpected argument 'extra' found\n", "shop catalog [OPTIONS]")},
      {"stray value after double dash",
       {"find-items", "--", "--used"},
       usage_error("error: unexpected argument '--used' found\n", find_usage)},
      {"subcommand after double dash",
       {"--", "catalog"},
       usage_error("error: unexpected argument 'catalog' found\n", root_usage)},
      {"options but no subcommand",
       {"--token", "x"},
       usage_error("error: 'shop' requires a subcommand but one was not provided\n"
                   "  [subcommands: find-items, get-item, catalog, help]\n",
                   root_usage)},
      {"invalid UTF-8 in a value",
       {"find-items", "--tags", "caf\xC3"},
       usage_error("error: invalid UTF-8 was detected in one or more arguments\n", find_usage)},
      {"invalid UTF-8 as a subcommand",
       {"\xFF"},
       usage_error("error: invalid UTF-8 was detected in one or more arguments\n", root_usage)},
      {"help of an unknown subcommand",
       {"help", "get_item"},
       usage_error("error: unrecognized subcommand 'get_item'\n\n  tip: a similar subcommand exists: 'get-item'\n",
                   root_usage)},
      {"option inside help",
       {"help", "find-items", "--token"},
       usage_error("error: unexpected argument '--token' found\n", "shop help [COMMAND]...")},
      {"help with a value after it",
       {"find-items", "--help=all"},
       usage_error("error: unexpected value 'all' for '--help' found; no more were expected\n", find_usage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = command_line(c.words);
    const Command root = shop();
    const auto matches = parse(root, args);
    ASSERT_FALSE(matches.has_value());
    EXPECT_EQ(matches.error().kind(), ParseStop::Kind::UsageError);
    EXPECT_EQ(matches.error().exit_status(), 64);
    EXPECT_FALSE(matches.error().to_stdout());
    EXPECT_EQ(matches.error().render(), c.expected);
  }
}

// Whatever stops the parse, a word given as or in place of the secret option's value is never
// shown, nor hinted at by a suggestion of a similar name.
TEST(CommandLineParse, SecretValuesNeverAppearInReports) {
  const std::string missing_token =
      "error: a value is required for '--token <TOKEN>' but none was supplied\n\n"
      "  tip: to pass a value that begins with '-', use '--token=VALUE'\n";
  const std::string hidden =
      "error: unexpected argument found (not shown: it may hold the value of '--token <TOKEN>')\n";
  const std::string root_usage = "shop [OPTIONS] <COMMAND>";
  const std::string catalog_usage = "shop catalog [OPTIONS]";
  struct Case {
    std::string_view name;
    std::vector<std::string> words;
    std::string_view secret;
    std::string expected;
  };
  const Case cases[] = {
      {"dash value before the subcommand",
       {"--token", "-S3CR3T", "get-item"},
       "S3CR3T",
       usage_error(missing_token, root_usage)},
      {"double-dash value after the subcommand",
       {"catalog", "--token", "--S3CR3T"},
       "S3CR3T",
       usage_error(missing_token, catalog_usage)},
      {"value that resembles an option",
       {"get-item", "--token", "-itm-id"},
       "itm-id",
       usage_error(missing_token, "shop get-item [OPTIONS] --item-id <ITEM_ID>")},
      {"value that resembles the option itself", {"--token", "--tokn"}, "tokn", usage_error(missing_token, root_usage)},
      {"value after an empty attached one, read as a subcommand",
       {"--token=", "g3t-item"},
       "g3t-item",
       usage_error(hidden, root_usage)},
      {"value after an empty attached one, read as a stray word",
       {"catalog", "--token=", "S3CR3T"},
       "S3CR3T",
       usage_error(hidden, catalog_usage)},
      {"dash value after an empty attached one",
       {"catalog", "--token=", "-S3CR3T"},
       "S3CR3T",
       usage_error(hidden, catalog_usage)},
      {"attached value after double dash",
       {"catalog", "--", "--token=S3CR3T"},
       "S3CR3T",
       usage_error(hidden, catalog_usage)},
      {"value glued to the option", {"catalog", "--tokenS3CR3T"}, "S3CR3T", usage_error(hidden, catalog_usage)},
      {"attached value inside help",
       {"help", "catalog", "--token=S3CR3T"},
       "S3CR3T",
       usage_error(hidden, "shop help [COMMAND]...")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = command_line(c.words);
    const Command root = shop();
    const auto matches = parse(root, args);
    ASSERT_FALSE(matches.has_value());
    EXPECT_EQ(matches.error().exit_status(), 64);
    const std::string report = matches.error().render();
    EXPECT_EQ(report.find(c.secret), std::string::npos) << report;
    EXPECT_EQ(report, c.expected);
  }
}

constexpr std::string_view ROOT_HELP =
    "Shop front end.\n"
    "\n"
    "Usage: shop [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  find-items  Find items for sale.\n"
    "  get-item    Get one item.\n"
    "  catalog     List everything.\n"
    "  help        Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --token <TOKEN>\n"
    "      --base-url <BASE_URL>\n"
    "  -h, --help                 Print help\n";

constexpr std::string_view FIND_HELP =
    "Find items for sale.\n"
    "\n"
    "Requires scope: items:read\n"
    "\n"
    "Usage: shop find-items [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --category-id <CATEGORY_ID>  Filter by category\n"
    "      --min-price <MIN_PRICE>      Minimum price\n"
    "      --sort <SORT>                [default: newest] [possible values: newest, price_asc, price_desc]\n"
    "      --tags <TAGS>                Tag to match\n"
    "      --used                       Only used items\n"
    "      --token <TOKEN>\n"
    "      --base-url <BASE_URL>\n"
    "  -h, --help                       Print help\n";

constexpr std::string_view GET_HELP =
    "Get one item.\n"
    "\n"
    "Usage: shop get-item [OPTIONS] --item-id <ITEM_ID>\n"
    "\n"
    "Options:\n"
    "      --item-id <ITEM_ID>    Item ID\n"
    "      --token <TOKEN>\n"
    "      --base-url <BASE_URL>\n"
    "  -h, --help                 Print help\n";

constexpr std::string_view HELP_HELP =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: shop help [COMMAND]...\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]...  Print help for the subcommand(s)\n";

struct HelpCase {
  std::string_view name;
  std::vector<std::string> words;
  ParseStop::Kind kind;
  std::string_view expected;
};

TEST(CommandLineParse, HelpIsRenderedForTheCommandAskedAbout) {
  const HelpCase cases[] = {
      {"no arguments at all", {}, ParseStop::Kind::NoArgsHelp, ROOT_HELP},
      {"long help", {"--help"}, ParseStop::Kind::Help, ROOT_HELP},
      {"short help", {"-h"}, ParseStop::Kind::Help, ROOT_HELP},
      {"help subcommand", {"help"}, ParseStop::Kind::Help, ROOT_HELP},
      {"help after a global option", {"--token", "t", "--help"}, ParseStop::Kind::Help, ROOT_HELP},
      {"help of a subcommand", {"help", "find-items"}, ParseStop::Kind::Help, FIND_HELP},
      {"subcommand's long help", {"find-items", "--help"}, ParseStop::Kind::Help, FIND_HELP},
      {"help ends parsing before later faults", {"find-items", "-h", "--bogus"}, ParseStop::Kind::Help, FIND_HELP},
      {"help despite a missing required option", {"get-item", "--help"}, ParseStop::Kind::Help, GET_HELP},
      {"help of help", {"help", "help"}, ParseStop::Kind::Help, HELP_HELP},
      {"help option of help", {"help", "--help"}, ParseStop::Kind::Help, HELP_HELP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = command_line(c.words);
    const Command root = shop();
    const auto matches = parse(root, args);
    ASSERT_FALSE(matches.has_value());
    EXPECT_EQ(matches.error().kind(), c.kind);
    EXPECT_EQ(matches.error().exit_status(), 0);
    EXPECT_EQ(matches.error().to_stdout(), c.kind == ParseStop::Kind::Help);
    EXPECT_EQ(matches.error().render(), c.expected);
  }
}

TEST(CommandLineParse, ProgramNameComesFromTheLastPathComponent) {
  const Command root = shop();
  for (const auto& [argv0, expected] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/local/bin/kestrel", "Usage: kestrel [OPTIONS] <COMMAND>"},
           {"relative/dir/shopper", "Usage: shopper [OPTIONS] <COMMAND>"},
           {"bare", "Usage: bare [OPTIONS] <COMMAND>"},
           {"", "Usage: shop [OPTIONS] <COMMAND>"}}) {
    SCOPED_TRACE(argv0);
    const std::vector<std::string> args{argv0, "nothing"};
    const auto matches = parse(root, args);
    ASSERT_FALSE(matches.has_value());
    EXPECT_NE(matches.error().render().find("\n" + expected + "\n"), std::string::npos) << matches.error().render();
  }
}

// A program without subcommands, as kestrova-mcp is: a short alias, a flag that ends the parse, a
// placeholder of its own, help over several lines and closing paragraphs.
Command server() {
  Command root;
  root.name = "server";
  root.about = "Serves things.\n\nA second paragraph.";
  OptionDef listen = option("listen", "Where to listen:\nPORT or HOST:PORT");
  listen.value_name = "ADDRESS";
  OptionDef key = option("key", "The key");
  key.secret = true;
  key.required = true;
  OptionDef quiet = option("quiet", "Say less", ValueKind::Flag);
  quiet.short_name = 'q';
  OptionDef version = option("version", "Print version", ValueKind::Flag);
  version.short_name = 'V';
  version.ends_parse = true;
  root.options = {listen, key, quiet, version};
  root.after_help = "Closing words.\n";
  return root;
}

std::vector<std::string> server_line(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/sbin/server");
  return words;
}

constexpr std::string_view SERVER_HELP =
    "Serves things.\n"
    "\n"
    "A second paragraph.\n"
    "\n"
    "Usage: server [OPTIONS] --key <KEY>\n"
    "\n"
    "Options:\n"
    "      --listen <ADDRESS>  Where to listen:\n"
    "                          PORT or HOST:PORT\n"
    "      --key <KEY>         The key\n"
    "  -q, --quiet             Say less\n"
    "  -V, --version           Print version\n"
    "  -h, --help              Print help\n"
    "\n"
    "Closing words.\n";

constexpr std::string_view SERVER_USAGE =
    "\nUsage: server [OPTIONS] --key <KEY>\n\nFor more information, try '--help'.\n";

TEST(CommandLineParse, ProgramWithoutSubcommandsTakesShortAliasesAndFlagsThatEndTheParse) {
  const Command root = server();
  const struct {
    std::string_view name;
    std::vector<std::string> words;
    std::string_view expected;  // the ids that occurred, or the error lines
  } cases[] = {
      {"options", {"--key", "k", "--listen", "80", "-q"}, "key=k listen=80 quiet"},
      {"long form of the alias", {"--key=k", "--quiet"}, "key=k quiet"},
      {"ending flag skips what follows and the required option", {"-V", "--bogus", "stray"}, "version"},
      {"ending flag after other options", {"-q", "--version", "--key"}, "quiet version"},
      {"fault before the ending flag", {"--bogus", "-V"}, "error: unexpected argument '--bogus' found\n"},
      {"required option", {"-q"}, "error: the following required arguments were not provided:\n  --key <KEY>\n"},
      {"alias twice", {"--key", "k", "-q", "--quiet"}, "error: the argument '--quiet' cannot be used multiple times\n"},
      {"unknown alias", {"--key", "k", "-x"}, "error: unexpected argument '-x' found\n"},
      {"alias glued to more", {"--key", "k", "-qV"}, "error: unexpected argument '-qV' found\n"},
      {"alias is no value",
       {"--listen", "-q"},
       "error: a value is required for '--listen <ADDRESS>' but none was supplied\n"},
      {"positional word", {"--key", "k", "run"}, "error: unexpected argument 'run' found\n"},
      {"no help subcommand", {"help"}, "error: unexpected argument 'help' found\n"},
      {"own placeholder in reports",
       {"--listen", "1", "--listen", "2"},
       "error: the argument '--listen <ADDRESS>' cannot be used multiple times\n"},
      {"secret after an alias",
       {"-q", "--keyHIDDEN"},
       "error: unexpected argument found (not shown: it may hold the value of '--key <KEY>')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = server_line(c.words);
    const auto matches = parse(root, args);
    if (!c.expected.starts_with("error: ")) {
      ASSERT_TRUE(matches.has_value()) << matches.error().render();
      std::string seen;
      for (const auto id : {"key", "listen", "quiet", "version"}) {
        if (!matches->contains(id)) continue;
        if (!seen.empty()) seen += ' ';
        seen += id;
        if (const auto value = matches->value(id)) seen += "=" + std::string(*value);
      }
      EXPECT_EQ(seen, c.expected);
      continue;
    }
    ASSERT_FALSE(matches.has_value());
    EXPECT_EQ(matches.error().render(), std::string(c.expected) + std::string(SERVER_USAGE));
  }
}

TEST(CommandLineParse, HelpShowsAliasesPlaceholdersFurtherLinesAndClosingParagraphs) {
  const Command root = server();
  for (const std::string_view word : {"-h", "--help"}) {
    const auto args = server_line({"-q", std::string(word), "--bogus"});
    const auto matches = parse(root, args);
    ASSERT_FALSE(matches.has_value());
    EXPECT_EQ(matches.error().kind(), ParseStop::Kind::Help);
    EXPECT_EQ(matches.error().render(), SERVER_HELP);
  }
  EXPECT_EQ(quoted_option(root, "listen"), "'--listen <ADDRESS>'");
  EXPECT_EQ(quoted_option(root, "quiet"), "'--quiet'");
}

// A stream that refuses every write, as standard output does once its reader is gone.
class RefusingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(CommandLinePrint, ReportsGoToTheirStreamWithTheirStatus) {
  const Command root = server();
  const struct {
    std::string_view name;
    std::vector<std::string> words;
    bool to_out;
    int status;
  } cases[] = {
      {"help", {"--help"}, true, SUCCESS_STATUS},
      {"usage error", {"--bogus"}, false, USAGE_STATUS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto args = server_line(c.words);
    const auto matches = parse(root, args);
    ASSERT_FALSE(matches.has_value());
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(print_stop(matches.error(), "server", out, err), c.status);
    EXPECT_EQ((c.to_out ? out : err).str(), matches.error().render());
    EXPECT_EQ((c.to_out ? err : out).str(), "");
  }

  const auto help = parse(root, server_line({"-h"}));
  ASSERT_FALSE(help.has_value());
  RefusingBuffer refusing;
  std::ostream closed(&refusing);
  std::ostringstream err;
  EXPECT_EQ(print_stop(help.error(), "server", closed, err), OUTPUT_FAULT_STATUS);
  EXPECT_EQ(err.str(), "server: cannot write the help to standard output\n");
}

TEST(Utf8Check, AcceptsWellFormedTextOnly) {
  const struct {
    std::string_view name;
    std::string_view text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "search-items", true},
      {"two bytes", "caf\xC3\xA9", true},
      {"three bytes", "\xE2\x80\x94", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation byte", "\x80", false},
      {"truncated sequence", "\xE2\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"invalid lead byte", "\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace kestrova::command_line
