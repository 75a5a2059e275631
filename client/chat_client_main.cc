// chat-client: the console chat client. Joins the room as the user id given on the command line,
// prints the history, sends what is typed as messages, prints what the others send (collected
// about once a second) and leaves at /quit or the end of input.
//
// On a terminal the input line is edited with history (libedit), messages that arrive are
// printed above it and the line being typed is redrawn intact, one's own messages are shown when
// the room has stored them, and /commands are understood. Otherwise every line of standard
// input is a message and the output is plain lines, for scripts.
//
//   chat-client [--host HOST] [--port PORT] USER_ID      (defaults: localhost, 8080)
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

constexpr char kUsage[] = "usage: chat-client [--host HOST] [--port PORT] USER_ID\n";
constexpr char kAbout[] =
    "\n"
    "Joins the chat room as USER_ID on HOST:PORT (default localhost:8080), shows its history\n"
    "and then everything said in it, and sends what you type. Leaves the room at the end.\n"
    "\n"
    "On a terminal: type a line and press Enter to send it; Up and Down recall earlier lines.\n"
    "Otherwise each line of standard input is sent as a message and the output is plain lines.\n"
    "\n"
    "Exit status: 0 after leaving the room, 1 when the server cannot be reached or the\n"
    "connection is lost, 2 for a wrong command line.\n";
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

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (std::optional<int> status = ParseArgs(argc, argv, &options)) return *status;
  std::setlocale(LC_ALL, "");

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
