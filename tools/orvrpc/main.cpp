// orvrpc — talks to orvmarshal servers over Unix, TCP and TLS sockets, serves demo
// methods, reads traffic logs, runs the demo and measures round trips.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Commands.h"
#include "Output.h"
#include "orvcore/DebugDatabase.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/Version.h"

namespace orvrpc {
namespace {

// One row per command: its name, its usage text and the function that runs it. Dispatch, help and
// the man page all read this table, and the man page keeps its order. The summary in kMainUsage is
// written by hand, so a new row needs a line there too. Main handles "help" and "--version" before
// it looks here, so a row with either name would not be reached.
const Command kCommands[] = {
    {"serve", kServeUsage, RunServe},    {"call", kCallUsage, RunCall},
    {"notify", kNotifyUsage, RunNotify}, {"stream", kStreamUsage, RunStream},
    {"watch", kWatchUsage, RunWatch},    {"list", kListUsage, RunList},
    {"health", kHealthUsage, RunHealth},
    {"log", kLogUsage, RunLog},          {"demo", kDemoUsage, RunDemo},
    {"bench", kBenchUsage, RunBench},
};

const char kMainUsage[] =
    "usage: orvrpc COMMAND [ARGUMENTS]\n"
    "\n"
    "  serve   --listen SPEC         serve the demo methods (echo, add, count, fail, ...)\n"
    "  call    SPEC METHOD [PARAMS]  send one \"id\" request, print the answer\n"
    "  notify  SPEC METHOD [PARAMS]  send one notification\n"
    "  stream  SPEC METHOD [PARAMS]  send one \"xid\" request, print each answer\n"
    "  watch   SPEC                  print the pushes of a server\n"
    "  list    SPEC                  print the methods and pushes a server lists\n"
    "  health  SPEC                  serving (exit 0), draining (1) or unreachable (2)\n"
    "  log     FILE                  pair the requests of a traffic log with their answers\n"
    "  demo                          a server process and a client through every message kind\n"
    "  bench   SPEC|--self           round trips per second\n"
    "  help    [COMMAND|--man]       this text, a command's --help, or a man page\n"
    "  --version                     the version of orvrpc and of the library it runs with\n"
    "\n"
    "SPEC is unix:PATH, tcp:HOST:PORT or tls:HOST:PORT (with --cert, --key and\n"
    "--ca); PARAMS a JSON array such as '[2,3]', '-' (stdin) or @FILE. -v shows\n"
    "every message sent and received on stderr.\n"
    "orvrpc COMMAND --help tells more. Exit status: 0 result, 1 error answer or\n"
    "timeout, 2 usage or connection error, 130 Ctrl-C (128 + the signal).\n";

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid for the whole run; an unknown name gives nullptr.
const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name)
      return &command;
  }
  return nullptr;
}

// A text as man(7) lines: no request is started by accident.
std::string ManText(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // In roff a leading dot or quote marks a request; the zero-width \& in front makes it plain
    // text. The line ".a-b" becomes "\&.a\-b".
    if (lineStart && (c == '.' || c == '\''))
      out += "\\&";
    // Each input character is escaped once, as the added backslashes go to out and are not read
    // again.
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    lineStart = c == '\n';
  }
  return out;
}

// The man page, made of the same texts as --help.
void PrintManPage() {
  // .nf keeps the line breaks of the usage texts. Each text must end in a newline, or the .fi
  // after it would not start a line and would be printed as text.
  std::string page =
      ".TH ORVRPC 1 \"\" \"orvmarshal\" \"User Commands\"\n"
      ".SH NAME\n"
      "orvrpc \\- call, watch and serve orvmarshal methods over Unix, TCP and TLS sockets\n"
      ".SH SYNOPSIS\n.nf\n" +
      ManText(kMainUsage) + ".fi\n.SH COMMANDS\n";
  for (const Command& command : kCommands)
    page += std::string(".SS ") + command.name + "\n.nf\n" + ManText(command.usage) + ".fi\n";
  std::fputs(page.c_str(), stdout);
}

int Help(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    std::fputs(kMainUsage, stdout);
    return 0;
  }
  if (arguments.size() == 1 && arguments[0] == "--man") {
    PrintManPage();
    return 0;
  }
  // The empty list has returned above, so arguments[0] exists in the message below.
  const Command* command = arguments.size() == 1 ? FindCommand(arguments[0]) : nullptr;
  if (command == nullptr) {
    PrintProblem("help: no command '" + arguments[0] + "'");
    std::fputs(kMainUsage, stderr);
    return 2;
  }
  std::fputs(command->usage, stdout);
  return 0;
}

// Returns the exit status instead of calling exit(), so that main can still clean up afterwards.
int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kMainUsage, stderr);
    return 2;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h")
    return Help({});
  // With a bare "help" both iterators are equal, and the empty list makes Help print the main
  // usage.
  if (name == "help")
    return Help(std::vector<std::string>(argv + 2, argv + argc));
  if (name == "--version") {
    // The macro is fixed when orvrpc is compiled, while the function asks the library, so the two
    // can differ.
    std::printf("orvrpc %s (liborvmarshal %s)\n", ORVMARSHAL_VERSION_STRING,
                orvmarshal::GetVersionString());
    return 0;
  }
  const Command* command = FindCommand(name);
  if (command == nullptr) {
    PrintProblem("unknown command '" + name + "'");
    std::fputs(kMainUsage, stderr);
    return 2;
  }
  Arguments arguments(std::vector<std::string>(argv + 2, argv + argc));
  try {
    // Checked before the command runs, so --help works even when required arguments are absent.
    if (arguments.Flag("--help") || arguments.Flag("-h")) {
      std::fputs(command->usage, stdout);
      return 0;
    }
    return command->run(arguments);
  } catch (const UsageError& error) {
    // The synopsis only: the lines up to the first blank one.
    std::string usage = command->usage;
    PrintProblem(name + ": " + error.what());
    // The + 1 keeps the newline that ends the synopsis: for "usage: x\n\nmore" find gives 8 and
    // substr takes 9 characters. A usage text needs a blank line, as npos + 1 wraps to 0 and would
    // leave the synopsis empty.
    std::fprintf(stderr, "%s(orvrpc %s --help tells more)\n",
                 usage.substr(0, usage.find("\n\n") + 1).c_str(), command->name);
    return 2;
  } catch (const ConnectError& error) {
    PrintProblem(error.what());
    return 2;
  } catch (const std::exception& error) {
    // Other standard exceptions also end in status 2, which keeps 1 for what a command itself
    // returns.
    PrintProblem(name + ": " + error.what());
    return 2;
  }
}

}  // namespace

// The entry is set on a shared instance, so it holds for the whole process and not for one
// connection.
void EnableTrafficLog() {
  orvcore::debug::DebugDatabase::Instance().SetEntry("OrvMarshalRPCLogging", "true");
}

}  // namespace orvrpc

int main(int argc, char** argv) {
  // The status is kept in a variable because the registrar may only be torn down once the command
  // has returned.
  int status = orvrpc::Main(argc, argv);
  // Every server and client is gone by now.
  orvmarshal::MessageRegistrar::TerminateInstance();
  return status;
}
