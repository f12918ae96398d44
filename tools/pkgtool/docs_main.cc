// pkgtool_docs man|completion FILE: writes the manual page or the bash completion of
// pkgtool, both made from the tool's own help texts and option tables.

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace {

// A text line as roff shows it unchanged: backslashes doubled, and a line that
// starts with a control character ("." or "'") protected by \&.
std::string RoffLine(const std::string& line) {
  std::string out;
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out = "\\&";
  for (const char c : line) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// The help text as a block shown as it is printed.
std::string RoffBlock(const std::string& text) {
  std::string out = ".nf\n";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out += RoffLine(text.substr(at, end - at)) + "\n";
    at = end + 1;
  }
  return out + ".fi\n";
}

std::string ManPage(const std::string& version) {
  std::string page = ".TH PKGTOOL 1 \"\" \"" + RoffLine(version) + "\" \"User Commands\"\n";
  page += ".SH NAME\npkgtool \\- make and examine firmware packages with the board's own checks\n";
  page += ".SH SYNOPSIS\n.B pkgtool\n.I COMMAND\n[options]\n.br\n.B pkgtool\n\\-\\-help | \\-\\-version\n";
  page += ".SH DESCRIPTION\n" + RoffBlock(pkgtool::MainHelp());
  page += ".SH COMMANDS\n";
  for (const pkgtool::CommandHelp& command : pkgtool::CommandHelps()) {
    page += ".SS " + command.name + "\n" + RoffBlock(command.help);
  }
  page += ".SH SEE ALSO\ndocs/package-tool.md of the source tree.\n";
  return page;
}

std::string Completion() {
  std::string commands;
  std::string cases;
  for (const pkgtool::CommandHelp& command : pkgtool::CommandHelps()) {
    commands += " " + command.name;
    std::string options = "--help";
    for (const std::string& option : command.options) options += " " + option;
    cases += "    " + command.name + ") options='" + options + "' ;;\n";
  }
  return "# bash completion of pkgtool (made from its option tables)\n"
         "_pkgtool() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} options=\n"
         "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
         "    COMPREPLY=($(compgen -W '" +
         commands.substr(1) +
         " --help --version' -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  case ${COMP_WORDS[1]} in\n" +
         cases +
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _pkgtool pkgtool\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pkgtool_docs man|completion FILE\n");
    return 2;
  }
  const std::string kind = argv[1];
  std::string text;
  if (kind == "man") {
    text = ManPage(pkgtool::VersionLine());
  } else if (kind == "completion") {
    text = Completion();
  } else {
    std::fprintf(stderr, "pkgtool_docs: unknown kind %s\n", argv[1]);
    return 2;
  }
  FILE* file = std::fopen(argv[2], "w");
  if (file == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  const bool written = std::fputs(text.c_str(), file) >= 0;
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "pkgtool_docs: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
