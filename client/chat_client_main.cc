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
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <deque>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/client.h"
// After the standard headers: it declares C functions and expects <stdio.h> first.
#include <editline/readline.h>

namespace {

constexpr std::chrono::seconds kPollInterval{1};
constexpr std::string_view kLostPrefix = "client: connection lost: ";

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
constexpr char kCommandList[] =
    "  /history   show the whole history of the room\n"
    "  /help      show this help\n"
    "  /quit      leave the room and exit (so do Ctrl-D on an empty line, and Ctrl-C)\n"
    "A line that starts with // is sent with its first slash removed.";

// SGR sequences that set text apart on a terminal.
constexpr std::string_view kDim = "\033[2m";
constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kReset = "\033[0m";

struct Options {
  std::string host = "localhost";
  uint16_t port = 8080;
  std::string user;
};

// Parses the command line; gives an exit status when the program should end at once.
std::optional<int> ParseArgs(int argc, char** argv, Options* options) {
  bool have_user = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << kAbout << "\nCommands, on a terminal:\n" << kCommandList << "\n";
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

// Text from the room shown on a terminal: control characters other than line feed and tab are
// written as ^X, so that no one can move the cursor or change the terminal of the others.
std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      out += '^';
      out += static_cast<char>(c ^ 0x40);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Columns that `text` takes on the terminal in the current locale; control characters count
// two, as the line editor shows them as ^X.
int DisplayWidth(std::string_view text) {
  std::mbstate_t state{};
  int width = 0;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    wchar_t wc = 0;
    size_t n = std::mbrtowc(&wc, p, left, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // Not a character in this locale: one byte, shown as one cell.
      state = {};
      n = 1;
      width += 1;
    } else {
      if (n == 0) n = 1;
      int w = ::wcwidth(wc);
      width += w < 0 ? 2 : w;
    }
    p += n;
    left -= n;
  }
  return width;
}

std::string LocalTime(const stream::Timestamp& t) {
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm local{};
  localtime_r(&secs, &local);
  char when[16];
  std::strftime(when, sizeof when, "%H:%M:%S", &local);
  return when;
}

// Standard output and input. On a terminal (`interactive`), libedit edits the input line with
// its prompt, and everything printed goes above that line, which is then redrawn.
class Console {
 public:
  using LineHandler = std::function<void(std::optional<std::string>)>;  // nullopt: end of input

  Console(bool interactive, bool styled, bool sanitise)
      : interactive_(interactive), styled_(styled), sanitise_(sanitise) {}

  bool interactive() const { return interactive_; }

  // Starts line editing with `prompt`; each finished line, or the end of input, goes to
  // `on_line`. Interactive only.
  void StartEditing(std::string prompt, LineHandler on_line) {
    prompt_ = std::move(prompt);
    on_line_ = std::move(on_line);
    current_ = this;
    // Signals are the event loop's; libedit would re-raise them at the whole process group.
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    using_history();
    stifle_history(1000);
    rl_callback_handler_install(prompt_.c_str(), &Console::OnEditedLine);
    editing_ = true;
  }

  // The terminal has a byte to read: let the line editor take it.
  void ReadChar() {
    if (editing_) rl_callback_read_char();
  }
  void Resized() {
    if (editing_) rl_resize_terminal();
  }

  // Ends line editing and gives the terminal back as it was; the prompt line is cleared.
  void StopEditing() {
    if (!editing_) return;
    editing_ = false;
    rl_callback_handler_remove();
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
  }

  void ShowMessage(const chat::Message& m, bool own) {
    std::string when = LocalTime(m.Timestamp);
    std::string user = sanitise_ ? Visible(m.UserID) : m.UserID;
    std::string content = sanitise_ ? Visible(m.Content) : m.Content;
    std::string line;
    if (!styled_) {
      line = when + " " + user + ": " + content;
    } else if (m.UserID == "SYSTEM") {
      line = std::string(kDim) + when + " " + user + ": " + content + std::string(kReset);
    } else {
      line = std::string(kDim) + when + std::string(kReset) + " " +
             (own ? std::string(kBold) + user + std::string(kReset) : user) + ": " + content;
    }
    Print(stdout, line);
  }

  // The client's own remarks (help, where it is connected).
  void Note(std::string_view text) {
    Print(stdout, styled_ ? std::string(kDim) + std::string(text) + std::string(kReset)
                          : std::string(text));
  }

  void Error(std::string_view text) {
    std::string line = "chat-client: " + std::string(text);
    Print(stderr, styled_ ? std::string(kRed) + line + std::string(kReset) : line);
  }

 private:
  static void OnEditedLine(char* text) {
    Console* self = current_;
    if (text == nullptr) {
      self->on_line_(std::nullopt);
      return;
    }
    std::string line = text;
    std::free(text);
    if (!line.empty()) add_history(line.c_str());
    // The editor has moved below the finished line: wipe it, so that what was sent appears
    // once, as the room stored it. The next prompt is drawn by installing the handler again,
    // which also puts the editor back into character-at-a-time mode.
    int rows = self->InputWidth(line, static_cast<int>(line.size())) / self->Columns() + 1;
    std::fprintf(stdout, "\033[%dA\r\033[J", rows);
    std::fflush(stdout);
    if (self->editing_) rl_callback_handler_install(self->prompt_.c_str(), &Console::OnEditedLine);
    self->on_line_(std::move(line));
  }

  int Columns() const {
    int rows = 0, cols = 0;
    rl_get_screen_size(&rows, &cols);
    return cols > 0 ? cols : 80;
  }
  // Columns from the start of the prompt to byte `point` of `line`.
  int InputWidth(std::string_view line, int point) const {
    if (point < 0) point = 0;
    if (static_cast<size_t>(point) > line.size()) point = static_cast<int>(line.size());
    return DisplayWidth(prompt_) + DisplayWidth(line.substr(0, static_cast<size_t>(point)));
  }

  void Print(FILE* to, const std::string& line) {
    if (!editing_) {
      std::fflush(to == stdout ? stderr : stdout);
      std::fwrite(line.data(), 1, line.size(), to);
      std::fputc('\n', to);
      std::fflush(to);
      return;
    }
    // Up to the first row of the prompt, clear from there down, print, and let the editor draw
    // the prompt and the line again below, with the cursor where it was.
    std::string_view buffer = rl_line_buffer != nullptr ? rl_line_buffer : "";
    int row = InputWidth(buffer, rl_point) / Columns();
    std::string erase = "\r";
    if (row > 0) erase += "\033[" + std::to_string(row) + "A";
    erase += "\033[J";
    std::fputs(erase.c_str(), stdout);
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), to);
    std::fputc('\n', to);
    std::fflush(to);
    rl_forced_update_display();
  }

  static inline Console* current_ = nullptr;
  const bool interactive_;
  const bool styled_;
  const bool sanitise_;
  bool editing_ = false;
  std::string prompt_;
  LineHandler on_line_;
};

// One member's session: everything runs on the io_context's one thread.
class Session {
 public:
  Session(asio::io_context& io, Options options, Console& console)
      : io_(io),
        options_(std::move(options)),
        console_(console),
        client_(io.get_executor()),
        poll_timer_(io),
        signals_(io, SIGINT, SIGTERM, SIGHUP) {}

  void Start() {
    signals_.async_wait([this](const asio::error_code& ec, int) { OnSignal(ec); });
    client_.AsyncConnect(options_.host, options_.port, [this](base::Status s) {
      if (!s.ok()) {
        return Fail("cannot connect to " + Where() + ": " + s.text());
      }
      client_.AsyncJoin(options_.user, [this](chat::client::Result<std::vector<chat::Message>> r) {
        if (!r.ok()) return Fail(r.status(), "join");
        for (const chat::Message& m : r.value()) console_.ShowMessage(m, false);
        joined_ = true;
        if (console_.interactive()) {
          console_.Note("You are " + Visible(options_.user) + " on " + Where() +
                        ". /help lists the commands.");
        }
        ArmPoll();
        if (ending_) MaybeFinish();
        if (on_started_) on_started_();
      });
    });
  }

  // Runs once the member has joined.
  void OnStarted(std::function<void()> f) { on_started_ = std::move(f); }

  // A line of input, or the end of input.
  void OnInput(std::optional<std::string> line) {
    if (ending_) return;
    if (!line) return End();
    if (!console_.interactive()) return Queue(std::move(*line));
    std::string_view text = *line;
    if (text.empty()) return;
    if (text.starts_with("//")) return Queue(std::string(text.substr(1)));
    if (!text.starts_with("/")) return Queue(std::move(*line));
    if (text == "/quit") return End();
    if (text == "/help")
      return console_.Note(std::string("Type a line and press Enter to send it. Commands:\n") +
                           kCommandList);
    if (text == "/history") return ShowHistory();
    console_.Error("unknown command " + Visible(text) + "; /help lists the commands");
  }

  // Leaves the room once what was typed before has been sent.
  void End() {
    if (ending_) return;
    ending_ = true;
    console_.StopEditing();
    MaybeFinish();
  }

  int exit_status() const { return exit_status_; }

 private:
  std::string Where() const {
    bool v6 = options_.host.find(':') != std::string::npos;
    return (v6 ? "[" + options_.host + "]" : options_.host) + ":" + std::to_string(options_.port);
  }

  void Queue(std::string content) {
    outgoing_.push_back(std::move(content));
    SendNext();
  }

  // One message at a time: the room runs the calls of a connection side by side, so only
  // waiting for each reply keeps the messages in the order they were typed.
  void SendNext() {
    if (sending_ || outgoing_.empty() || !joined_ || failed_) return;
    sending_ = true;
    chat::Message m{options_.user, std::move(outgoing_.front()), {}};
    outgoing_.pop_front();
    std::string content = m.Content;
    client_.AsyncSendMessage(std::move(m), [this, content](chat::client::Result<bool> r) {
      if (!r.ok()) return Fail(r.status(), "send");
      auto next = [this] {
        sending_ = false;
        SendNext();
        MaybeFinish();
      };
      if (!console_.interactive()) return next();
      // What the others said before it is shown first: the inbox holds it now.
      Collect([this, content, next] {
        console_.ShowMessage({options_.user, content, stream::Timestamp::Now()}, true);
        next();
      });
    });
  }

  void ArmPoll() {
    poll_timer_.expires_after(kPollInterval);
    poll_timer_.async_wait([this](const asio::error_code& ec) {
      if (ec || ending_ || failed_) return;
      Collect([this] {
        if (ending_) return MaybeFinish();
        ArmPoll();
      });
    });
  }

  // Collects the inbox, prints what was in it and then runs `then`. A collection that was
  // asked for while another was under way runs after it, so that everything stored before the
  // ask is printed before `then` runs, and in the order the room stored it.
  void Collect(std::function<void()> then) {
    after_next_collection_.push_back(std::move(then));
    if (!collecting_) StartCollection();
  }
  void StartCollection() {
    collecting_ = true;
    auto thens = std::move(after_next_collection_);
    after_next_collection_.clear();
    client_.AsyncGetMessages(options_.user,
                             [this, thens = std::move(thens)](
                                 chat::client::Result<std::vector<chat::Message>> r) mutable {
                               collecting_ = false;
                               if (!r.ok()) return Fail(r.status(), "poll");
                               for (const chat::Message& m : r.value())
                                 console_.ShowMessage(m, false);
                               for (auto& then : thens) then();
                               if (!collecting_ && !after_next_collection_.empty() && !failed_)
                                 StartCollection();
                             });
  }

  void ShowHistory() {
    client_.AsyncGetHistory([this](chat::client::Result<std::vector<chat::Message>> r) {
      if (!r.ok()) return Fail(r.status(), "history");
      console_.Note("-- the whole history: " + std::to_string(r.value().size()) + " messages --");
      for (const chat::Message& m : r.value()) {
        console_.ShowMessage(m, m.UserID == options_.user);
      }
      console_.Note("-- end of the history --");
    });
  }

  // After the last send and collection: collect what is left for us, leave, and stop.
  void MaybeFinish() {
    if (!ending_ || finishing_ || failed_ || !joined_ || sending_ || collecting_ ||
        !outgoing_.empty()) {
      return;
    }
    finishing_ = true;
    poll_timer_.cancel();
    Collect([this] {
      client_.AsyncLeave(options_.user, [this](chat::client::Result<bool> r) {
        if (!r.ok()) return Fail(r.status(), "leave");
        Stop(0);
      });
    });
  }

  void OnSignal(const asio::error_code& ec) {
    if (ec) return;
    if (ending_ || !joined_) {
      // A second interrupt, or one before joining: do not wait any longer.
      console_.StopEditing();
      return Stop(130);
    }
    End();
    signals_.async_wait([this](const asio::error_code& ec, int) { OnSignal(ec); });
  }

  void Fail(const base::Status& s, std::string_view what) {
    std::string_view text = s.text();
    if (text.starts_with(kLostPrefix)) {
      text.remove_prefix(kLostPrefix.size());
      return Fail("lost the connection to " + Where() + ": " + std::string(text));
    }
    Fail(std::string(what) + ": " + std::string(text));
  }
  void Fail(const std::string& text) {
    if (failed_) return;
    failed_ = true;
    console_.StopEditing();
    console_.Error(text);
    Stop(1);
  }

  void Stop(int status) {
    exit_status_ = status;
    poll_timer_.cancel();
    signals_.cancel();
    client_.Close();
    io_.stop();
  }

  asio::io_context& io_;
  const Options options_;
  Console& console_;
  chat::client::Client client_;
  asio::steady_timer poll_timer_;
  asio::signal_set signals_;
  std::function<void()> on_started_;
  std::deque<std::string> outgoing_;
  std::vector<std::function<void()>> after_next_collection_;
  bool joined_ = false, sending_ = false, collecting_ = false, ending_ = false, finishing_ = false,
       failed_ = false;
  int exit_status_ = 1;
};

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
  Console console(interactive, styled, out_terminal);

  asio::io_context io;
  Session session(io, options, console);
  asio::executor_work_guard<asio::io_context::executor_type> work(io.get_executor());

  // The terminal: libedit reads it a character at a time whenever the loop sees it readable.
  std::optional<asio::posix::stream_descriptor> terminal;
  std::optional<asio::signal_set> resize;
  std::function<void()> watch_terminal = [&] {
    terminal->async_wait(asio::posix::stream_descriptor::wait_read,
                         [&](const asio::error_code& ec) {
                           if (ec) return;
                           console.ReadChar();
                           watch_terminal();
                         });
  };
  std::function<void()> watch_resize = [&] {
    resize->async_wait([&](const asio::error_code& ec, int) {
      if (ec) return;
      console.Resized();
      watch_resize();
    });
  };
  // Anything else: a thread reads whole lines and hands them to the loop.
  std::atomic<bool> reader_done = false;
  std::thread reader;

  session.OnStarted([&] {
    if (interactive) {
      console.StartEditing(Visible(options.user) + "> ",
                           [&](std::optional<std::string> line) { session.OnInput(line); });
      terminal.emplace(io, ::dup(STDIN_FILENO));
      watch_terminal();
      resize.emplace(io, SIGWINCH);
      watch_resize();
    } else {
      reader = std::thread([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
          asio::post(io, [&session, line] { session.OnInput(line); });
        }
        asio::post(io, [&session] { session.OnInput(std::nullopt); });
        reader_done = true;
      });
    }
  });
  session.Start();
  io.run();
  console.StopEditing();

  int status = session.exit_status();
  if (reader.joinable()) {
    if (!reader_done) {
      // The reader is blocked on standard input, which may never end: leave without it.
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(status);
    }
    reader.join();
  }
  return status;
}
