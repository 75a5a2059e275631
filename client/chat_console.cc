#include "chat/client/chat_console.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <iostream>
#include <utility>

// After the standard headers: it declares C functions and expects <stdio.h> first.
#include <editline/readline.h>

namespace chat::console {
namespace {

// SGR sequences that set text apart on a terminal.
constexpr std::string_view kDim = "\033[2m";
constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kReset = "\033[0m";

std::string LocalTime(const stream::Timestamp& t) {
  std::time_t secs = static_cast<std::time_t>(t.UnixSeconds());
  std::tm local{};
  localtime_r(&secs, &local);
  char when[16];
  std::strftime(when, sizeof when, "%H:%M:%S", &local);
  return when;
}

}  // namespace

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

Console::Console(asio::io_context& io, bool interactive, bool styled, bool sanitise)
    : io_(io), interactive_(interactive), styled_(styled), sanitise_(sanitise) {}

Console::~Console() {
  StopEditing();
  if (reader_.joinable()) {
    if (reader_done_) {
      reader_.join();
    } else {
      reader_.detach();  // blocked on standard input, which may never end
    }
  }
}

void Console::StartInput(std::string prompt, LineHandler on_line) {
  on_line_ = std::move(on_line);
  if (!interactive_) {
    reader_ = std::thread([this] {
      std::string line;
      while (std::getline(std::cin, line)) {
        asio::post(io_, [this, line] { on_line_(line); });
      }
      asio::post(io_, [this] { on_line_(std::nullopt); });
      reader_done_ = true;
    });
    return;
  }
  prompt_ = std::move(prompt);
  current_ = this;
  // Signals are the event loop's; libedit would re-raise them at the whole process group.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  using_history();
  stifle_history(1000);
  rl_callback_handler_install(prompt_.c_str(), &Console::OnEditedLine);
  editing_ = true;
  terminal_.emplace(io_, ::dup(STDIN_FILENO));
  WatchTerminal();
  resize_.emplace(io_, SIGWINCH);
  WatchResize();
}

void Console::WatchTerminal() {
  terminal_->async_wait(asio::posix::stream_descriptor::wait_read,
                        [this](const asio::error_code& ec) {
                          if (ec) return;
                          // The terminal has a byte to read: let the line editor take it.
                          if (editing_) rl_callback_read_char();
                          WatchTerminal();
                        });
}

void Console::WatchResize() {
  resize_->async_wait([this](const asio::error_code& ec, int) {
    if (ec) return;
    if (editing_) rl_resize_terminal();
    WatchResize();
  });
}

void Console::StopEditing() {
  resume_editing_ = false;
  if (!editing_) return;
  editing_ = false;
  rl_callback_handler_remove();
  std::fputs("\r\033[K", stdout);
  std::fflush(stdout);
}

std::string Console::Format(const Message& m, bool own) const {
  std::string when = LocalTime(m.Timestamp);
  std::string user = sanitise_ ? Visible(m.UserID) : m.UserID;
  std::string content = sanitise_ ? Visible(m.Content) : m.Content;
  if (!interactive_) {
    // One record per message: a line feed in the text goes out as a line feed and a tab, so
    // that a line that begins with a tab always continues the message before it.
    std::string marked;
    marked.reserve(content.size());
    for (char c : content) {
      marked += c;
      if (c == '\n') marked += '\t';
    }
    content = std::move(marked);
  }
  if (!styled_) return when + " " + user + ": " + content;
  if (m.UserID == kSystemUser) {
    return std::string(kDim) + when + " " + user + ": " + content + std::string(kReset);
  }
  return std::string(kDim) + when + std::string(kReset) + " " +
         (own ? std::string(kBold) + user + std::string(kReset) : user) + ": " + content;
}

void Console::ShowMessage(const Message& m, bool own) { Print(stdout, Format(m, own)); }

void Console::Page(std::string text, std::function<void()> done) {
  const char* pager = std::getenv("PAGER");
  std::string command = pager != nullptr && *pager != '\0' ? pager : "less -R";
  resume_editing_ = editing_;
  if (editing_) {
    rl_callback_handler_remove();
    editing_ = false;
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
  }
  if (terminal_) terminal_->cancel();  // the pager reads the keys now
  paging_ = true;
  // A thread feeds the pager and waits for it, while the loop goes on following the room.
  std::thread([this, command, text = std::move(text), done = std::move(done)] {
    int fds[2];
    pid_t pid = -1;
    if (::pipe(fds) == 0) {
      pid = ::fork();
      if (pid == 0) {
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::signal(SIGPIPE, SIG_DFL);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(fds[0]);
      // The pager may stop reading before the end (q in less): the write then fails, quietly,
      // as SIGPIPE is ignored.
      size_t at = 0;
      while (pid > 0 && at < text.size()) {
        ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          break;
        }
        at += static_cast<size_t>(n);
      }
      ::close(fds[1]);
      if (pid > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
    asio::post(io_, [this, done, failed = pid <= 0] {
      paging_ = false;
      if (resume_editing_) ResumeEditing();
      auto held = std::move(held_);
      held_.clear();
      if (failed) Error("cannot start the pager");
      for (auto& [to, line] : held) Print(to, line);
      done();
    });
  }).detach();
}

void Console::ResumeEditing() {
  rl_callback_handler_install(prompt_.c_str(), &Console::OnEditedLine);
  editing_ = true;
  WatchTerminal();
}

void Console::Note(std::string_view text) {
  Print(stdout,
        styled_ ? std::string(kDim) + std::string(text) + std::string(kReset) : std::string(text));
}

void Console::Error(std::string_view text) {
  std::string line = "chat-client: " + std::string(text);
  Print(stderr, styled_ ? std::string(kRed) + line + std::string(kReset) : line);
}

void Console::OnEditedLine(char* text) {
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

int Console::Columns() const {
  int rows = 0, cols = 0;
  rl_get_screen_size(&rows, &cols);
  return cols > 0 ? cols : 80;
}

int Console::InputWidth(std::string_view line, int point) const {
  if (point < 0) point = 0;
  if (static_cast<size_t>(point) > line.size()) point = static_cast<int>(line.size());
  return DisplayWidth(prompt_) + DisplayWidth(line.substr(0, static_cast<size_t>(point)));
}

void Console::Print(FILE* to, const std::string& line) {
  if (paging_) {
    held_.emplace_back(to, line);
    return;
  }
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

}  // namespace chat::console
