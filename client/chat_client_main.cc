// chat-client: the console chat client. Joins the room as the user id given on the command line,
// prints the end of the history, sends what is typed as messages, prints everything said in the
// room, each message once, and leaves at /quit or the end of input. A lost connection is said
// and mended (or ends the client, with --exit-on-disconnect).
//
// On a terminal the input line is edited with history (libedit), messages that arrive are
// printed above it and the line being typed is redrawn intact, one's own messages are shown (in
// bold) when the room has stored them, and /commands are understood. Otherwise every line of
// standard input is a message and the output is one record per message, for scripts.
//
//   chat-client [--host HOST] [--port PORT] [--exit-on-disconnect] USER_ID
//                                                          (defaults: localhost, 8080)
#include <signal.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "chat/client/chat_console.h"
#include "chat/client/chat_session.h"

namespace {

using chat::console::Options;

constexpr char kUsage[] =
    "usage: chat-client [--host HOST] [--port PORT] [--exit-on-disconnect] USER_ID\n";
constexpr char kAbout[] =
    "\n"
    "Joins the chat room as USER_ID on HOST:PORT (default localhost:8080), shows its history\n"
    "and then everything said in it, each message once, and sends what you type. Leaves the\n"
    "room at the end. Warns first when the history shows USER_ID in the room already.\n"
    "\n"
    "On a terminal: shows the last 50 messages of the history (/history shows the rest); type\n"
    "a line and press Enter to send it; Up and Down recall earlier lines; your own messages\n"
    "have your name in bold (no colours or bold with NO_COLOR set).\n"
    "\n"
    "Otherwise each line of standard input is sent as a message, and the output is the whole\n"
    "history and then everything the others say, one record per message:\n"
    "  HH:MM:SS USER: TEXT\n"
    "where each further line of a message's TEXT is a line of its own that begins with a tab.\n"
    "\n"
    "A lost connection (or a server that leaves a call unanswered for 15 s) is said, and the\n"
    "client connects again, with pauses growing to 8 s, and joins again; what was typed\n"
    "meanwhile is sent once back, in order. With --exit-on-disconnect it ends the client\n"
    "instead, with status 1.\n"
    "\n"
    "Exit status: 0 after leaving the room, 1 when the server cannot be reached (or, with\n"
    "--exit-on-disconnect, the connection is lost), 2 for a wrong command line.\n";
constexpr char kHelpAndVersion[] =
    "\n"
    "  --help     this text\n"
    "  --version  the program's name and version\n";

// Parses the command line; gives an exit status when the program should end at once.
std::optional<int> ParseArgs(int argc, char** argv, Options* options) {
  bool have_user = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << kAbout << kHelpAndVersion << "\nCommands, on a terminal:\n"
                << chat::console::kCommandList << "\n";
      return 0;
    }
    if (arg == "--version") {
      std::cout << "chat-client " CHAT_VERSION "\n";
      return 0;
    }
    if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--host") {
        options->host = value;
        continue;
      }
      int port = 0;
      try {
        size_t used = 0;
        port = std::stoi(value, &used);
        if (used != value.size()) port = 0;
      } catch (...) {
      }
      if (port <= 0 || port > 65535) {
        std::cerr << "chat-client: not a port number: " << value << "\n" << kUsage;
        return 2;
      }
      options->port = static_cast<uint16_t>(port);
    } else if (arg == "--exit-on-disconnect") {
      options->exit_on_disconnect = true;
    } else if (!have_user && !arg.starts_with("--")) {
      options->user = std::string(arg);
      have_user = true;
    } else {
      std::cerr << kUsage << "Try 'chat-client --help' for more.\n";
      return 2;
    }
  }
  if (!have_user) {
    std::cerr << kUsage << "Try 'chat-client --help' for more.\n";
    return 2;
  }
  return std::nullopt;
}

// Joining a big room reads its whole history as one reply, held whole while it is read (about
// 90 MB for a million messages): in 4 KB pages, faulting that memory in takes most of the time
// to the prompt (three quarters on a virtual machine). glibc's malloc asks for huge pages for
// its large blocks only when told so at start, so the client starts itself once more, told.
// Should that fail, it goes on as it is.
void PreferHugePages(char** argv) {
  constexpr std::string_view kTunable = "glibc.malloc.hugetlb=1";
  const char* have = std::getenv("GLIBC_TUNABLES");
  if (have != nullptr && std::string_view(have).find("glibc.malloc.hugetlb") != std::string::npos) {
    return;
  }
  std::string value = have != nullptr && *have != '\0' ? std::string(have) + ":" : "";
  value += kTunable;
  if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
}

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (std::optional<int> status = ParseArgs(argc, argv, &options)) return *status;
  PreferHugePages(argv);
  std::setlocale(LC_ALL, "");
  // A pager that ends before it has read everything must not end the client.
  ::signal(SIGPIPE, SIG_IGN);

  bool out_terminal = ::isatty(STDOUT_FILENO) == 1;
  bool interactive = out_terminal && ::isatty(STDIN_FILENO) == 1;
  const char* term = std::getenv("TERM");
  bool styled =
      out_terminal && !EnvSet("NO_COLOR") && term != nullptr && std::string_view(term) != "dumb";

  asio::io_context io;
  chat::console::Console console(io, interactive, styled, out_terminal);
  chat::console::Session session(io, options, console);
  asio::executor_work_guard<asio::io_context::executor_type> work(io.get_executor());
  session.OnStarted([&] {
    console.StartInput(chat::console::Visible(options.user) + "> ",
                       [&session](std::optional<std::string> line) { session.OnInput(line); });
  });
  session.Start();
  io.run();
  console.StopEditing();

  int status = session.exit_status();
  if (console.InputStillOpen()) {
    // The input thread is blocked on standard input, which may never end: leave without it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}
