// Build-time generator: writes the kestrova(1) manual page from the command tree the program
// itself builds out of the tool registry, so that every subcommand, option and exit status in the
// page is the program's own.
// Usage: generate_manpage OUTPUT.1 VERSION
#include "command_tree.hpp"

#include <kestrova/api_error.hpp>
#include <kestrova/connection.hpp>
#include <kestrova/exit_status.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/tool_def.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kestrova::command_line::Command;
using kestrova::command_line::OptionDef;
using kestrova::command_line::ValueKind;

// Text as roff: backslashes escaped, hyphens kept as hyphens (not typographic dashes), a line
// that would start with a control character made plain, and characters beyond ASCII written as
// \[uXXXX] so that the page renders without an input-encoding step. The text is valid UTF-8.
std::string roff(std::string_view text) {
  std::string out;
  // The start of the text counts as the start of a line, so ".crt" gives "\&.crt". Callers also
  // paste the result mid-line, where \& does no harm: it prints nothing and has no width.
  bool line_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The lead byte tells the sequence length, and the mask keeps its payload bits. The bytes E2
      // 80 93 give length 3 and 0x2, then 0x80, then 0x2013, written as \[u2013].
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      std::uint32_t point = c & (length == 4 ? 0x07u : length == 3 ? 0x0Fu : 0x1Fu);
      for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
        point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
      }
      // The loop's own ++i steps over the lead byte, so only the continuation bytes are skipped
      // here.
      i += length - 1;
      // The point has at most 21 bits, hence six hex digits: ten characters and the NUL fit in 16.
      // Smaller values are padded to four digits, as in \[u00E9].
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\[u%04X]", static_cast<unsigned>(point));
      out += escape;
    }
  }
  return out;
}

// Upper-cases the option's id, so an id base_url reads BASE_URL. The result is plain text that
// option_entry still passes through roff. The lambda takes unsigned char because std::toupper is
// undefined for negative values other than EOF.
std::string placeholder(const OptionDef& option) {
  std::string upper = option.id;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper;
}

// One option as a tagged paragraph: its form, then its help, kind, default and allowed values.
std::string option_entry(const OptionDef& option) {
  // .TP takes the next input line as the tag and what follows as the indented body, so the whole
  // form must stay on one line.
  std::string out = ".TP\n\\fB\\-\\-" + roff(option.long_name) + "\\fR";
  if (option.kind != ValueKind::Flag) out += " \\fI" + roff(placeholder(option)) + "\\fR";
  out += "\n";
  std::vector<std::string> notes;
  if (!option.help.empty()) notes.push_back(roff(option.help));
  if (option.required) notes.push_back("Required.");
  if (option.kind == ValueKind::Repeated) notes.push_back("May be given more than once; the values are kept in order.");
  if (option.kind == ValueKind::Flag) notes.push_back("A flag: present or absent, without a value.");
  if (!option.allowed_values.empty()) {
    std::string values = "One of:";
    for (std::size_t i = 0; i < option.allowed_values.size(); ++i) {
      values += (i == 0 ? " \\fB" : ", \\fB") + roff(option.allowed_values[i]) + "\\fR";
    }
    notes.push_back(values + ".");
  }
  if (option.default_text) notes.push_back("Default: \\fB" + roff(*option.default_text) + "\\fR.");
  // An option with no remark still gets text, so that its tag is never left without a body.
  if (notes.empty()) notes.push_back("(no description)");
  for (std::size_t i = 0; i < notes.size(); ++i) out += (i == 0 ? "" : " ") + notes[i];
  return out + "\n";
}

// Writes one subsection: heading, about text line by line, then the command's own options. Nested
// subcommands are not visited.
std::string command_section(const Command& command) {
  std::string out = ".SS " + roff(command.name) + "\n";
  // The about text: the tool's description, then its scope line after a blank line.
  std::string about = command.about;
  std::size_t start = 0;
  // With <= an empty text still makes one pass, and so does the empty piece after a final newline;
  // each gives .PP. The text "A\n\nB" becomes A, .PP, B.
  while (start <= about.size()) {
    const std::size_t end = about.find('\n', start);
    const std::string line = about.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out += line.empty() ? ".PP\n" : roff(line) + "\n";
    // The last line has no newline after it, and npos + 1 would wrap to 0 and start the text over.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<OptionDef> options;
  // Options of global scope are described once, in the section that manual() writes, so they are
  // left out here.
  for (const auto& option : command.options) {
    if (option.scope != kestrova::command_line::Scope::Global) options.push_back(option);
  }
  if (options.empty()) {
    out += ".PP\nNo options besides the global ones.\n";
  } else {
    for (const auto& option : options) out += option_entry(option);
  }
  return out;
}

// Inverts exit_status(): kinds that share a status are gathered under it, and the ordered map
// lists the statuses from low to high. The success and usage entries come from constants of their
// own, before and after that list.
std::string exit_statuses() {
  // The wire codes of each status, in the fixed order of the error kinds.
  std::map<int, std::vector<std::string_view>> codes;
  // Counts from 0 up to ServerError, so the enumerators must be consecutive with ServerError last;
  // one declared after it would be absent from the page.
  for (int k = 0; k <= static_cast<int>(kestrova::ErrorKind::ServerError); ++k) {
    const auto kind = static_cast<kestrova::ErrorKind>(k);
    codes[kestrova::exit_status(kind)].push_back(kestrova::wire_code(kind));
  }
  std::string out =
      ".SH EXIT STATUS\n"
      "A failed tool run prints nothing on standard output and one line on standard error: the "
      "error envelope, a JSON object with the members \\fBerror\\fR (the wire code) and "
      "\\fBmessage\\fR.\n"
      ".TP\n\\fB" +
      std::to_string(kestrova::SUCCESS_STATUS) +
      "\\fR\nThe result, the catalog or help that was asked for was printed.\n";
  for (const auto& [status, names] : codes) {
    out += ".TP\n\\fB" + std::to_string(status) + "\\fR\nA tool failure with the wire code ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Two names read "A or B", three "A, B or C". The i == 0 test comes first so that a single
      // name, which is also the last, gets no "or".
      out += (i == 0 ? "" : (i + 1 == names.size() ? " or " : ", ")) + std::string("\\fB") + roff(names[i]) + "\\fR";
    }
    out += status == 1 ? " (also an object option whose text is not a JSON object).\n" : ".\n";
  }
  out += ".TP\n\\fB" + std::to_string(kestrova::USAGE_STATUS) +
         "\\fR\nA usage error: the command line was not understood; the reason is on standard error.\n";
  return out;
}

// Joins the sections in page order. The literals are already roff, escaped by hand; only values
// inserted between them go through roff(), since a second pass would turn \fB into visible text.
std::string manual(std::string_view version) {
  const Command root = kestrova::cli::build_cli(kestrova::tool_registry());
  std::string out = ".\\\" Generated at build time from the tool registry by tools/generate_manpage.cpp.\n";
  // The empty third argument is the place of the date, so the page does not change with the day it
  // is built.
  out += ".TH KESTROVA 1 \"\" \"kestrova " + roff(version) + "\" \"User Commands\"\n";
  out += ".SH NAME\nkestrova \\- command\\-line client of the Tarvenna marketplace for AI agents\n";
  out +=
      ".SH SYNOPSIS\n.B kestrova\n[\\fB\\-\\-token\\fR \\fITOKEN\\fR] [\\fB\\-\\-base\\-url\\fR \\fIBASE_URL\\fR] "
      "\\fICOMMAND\\fR [\\fIOPTIONS\\fR]\n.br\n.B kestrova catalog\n.br\n.B kestrova help\n[\\fICOMMAND\\fR]\n";
  out +=
      ".SH DESCRIPTION\nEvery operation an agent may perform on the marketplace is a tool, and every tool is a "
      "subcommand whose options come from the tool's JSON schema. One invocation makes one call: it checks "
      "the arguments, sends one HTTPS request with the agent's token and prints one line of compact JSON on "
      "standard output, or the error envelope on standard error with an exit status to branch on.\n"
      ".PP\n\\fBkestrova catalog\\fR prints every subcommand with its tool, description, scope, tier and "
      "arguments as JSON, for agents that learn the tools without reading help text.\n";
  // Written by hand, because command_section() leaves global options out: one added to the command
  // tree must be added here too to appear on the page.
  out +=
      ".SH GLOBAL OPTIONS\nThey may stand before or after the subcommand. An option, even empty, wins over "
      "its environment variable.\n";
  out += ".TP\n\\fB\\-\\-token\\fR \\fITOKEN\\fR\nThe agent token, sent as \"authorization: Agent \\fITOKEN\\fR\".\n";
  out += ".TP\n\\fB\\-\\-base\\-url\\fR \\fIBASE_URL\\fR\nThe API base URL. Default: \\fB" +
         roff(kestrova::DEFAULT_BASE_URL) + "\\fR.\n";
  out += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrints help on standard output, for the program or a subcommand.\n";
  out += ".SH COMMANDS\n";
  for (const auto& command : root.subcommands) out += command_section(command);
  out += ".SS help\nPrints the help of the program, or of the given subcommand.\n";
  out += exit_statuses();
  out += ".SH ENVIRONMENT\n";
  out += ".TP\n\\fB" + roff(kestrova::TOKEN_VARIABLE) + "\\fR\nThe agent token, when \\fB\\-\\-token\\fR is absent.\n";
  out += ".TP\n\\fB" + roff(kestrova::BASE_URL_VARIABLE) +
         "\\fR\nThe API base URL, when \\fB\\-\\-base\\-url\\fR is absent.\n";
  out +=
      ".TP\n\\fBHTTP_PROXY\\fR, \\fBHTTPS_PROXY\\fR, \\fBALL_PROXY\\fR, \\fBNO_PROXY\\fR\nProxies (HTTP, HTTPS or "
      "SOCKS), and the hosts reached without one; the lower\\-case forms too.\n";
  out +=
      ".SH NOTES\nServer certificates are checked against public root certificates built into the program. "
      "Host names must be given in their ASCII form. There are no configuration files, no state between "
      "invocations and no log.\n";
  out +=
      ".SH SEE ALSO\n\\fBkestrova\\-mcp \\-\\-help\\fR: the same tools over the Model Context Protocol.\n.br\n"
      "\\fBkestrova\\-sandbox \\-\\-help\\fR: a local marketplace to rehearse against.\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: generate_manpage OUTPUT.1 VERSION\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << manual(argv[2]);
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, is caught by
  // the test below. A failed open is caught there too, as the stream stays in its failed state.
  out.close();
  if (!out) {
    std::cerr << "generate_manpage: cannot write " << argv[1] << '\n';
    return 1;
  }
  return 0;
}
