// Console: chat-client's standard input and output. On a terminal (`interactive`) libedit edits
// the input line behind a prompt, and everything printed goes above that line, which is then
// redrawn intact. Otherwise a thread reads whole lines of standard input and the output is plain
// lines, for scripts: one record per message, "HH:MM:SS user: text", each further line of a
// message's text on a line of its own that begins with a tab.
//
// Everything but the input thread runs on the io_context's one thread.
#ifndef CLIENT_CHAT_CONSOLE_H_
#define CLIENT_CHAT_CONSOLE_H_

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "chat/message/message.h"

namespace chat::console {

// Text from the room shown on a terminal: control characters other than line feed and tab are
// written as ^X, so that no one can move the cursor or change the terminal of the others.
std::string Visible(std::string_view text);

// Columns that `text` takes on the terminal in the current locale; control characters count
// two, as the line editor shows them as ^X.
int DisplayWidth(std::string_view text);

class Console {
 public:
  using LineHandler = std::function<void(std::optional<std::string>)>;  // nullopt: end of input

  // `styled`: set text apart with colour and weight; `sanitise`: show control characters from
  // the room as ^X.
  Console(asio::io_context& io, bool interactive, bool styled, bool sanitise);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool interactive() const { return interactive_; }

  // Starts reading standard input: each line, or the end of input, goes to `on_line` on the
  // io_context's thread. On a terminal the line is edited behind `prompt`.
  void StartInput(std::string prompt, LineHandler on_line);

  // Ends line editing and gives the terminal back as it was; the prompt line is cleared.
  void StopEditing();

  // Off a terminal: whether the input thread still waits on standard input, which may never
  // end. The program then leaves without it.
  bool InputStillOpen() const { return reader_.joinable() && !reader_done_; }

  void ShowMessage(const Message& m, bool own);
  // The message as ShowMessage prints it, without the final line feed.
  std::string Format(const Message& m, bool own) const;

  // On a terminal: hands `text` to the pager ($PAGER, or less -R) and gives the terminal to it;
  // what is printed meanwhile waits. `done` runs on the io_context's thread once it has ended.
  void Page(std::string text, std::function<void()> done);
  bool paging() const { return paging_; }
  // The client's own remarks (help, where it is connected).
  void Note(std::string_view text);
  void Error(std::string_view text);

 private:
  static void OnEditedLine(char* text);
  void WatchTerminal();
  void WatchResize();
  int Columns() const;
  // Columns from the start of the prompt to byte `point` of `line`.
  int InputWidth(std::string_view line, int point) const;
  void Print(FILE* to, const std::string& line);
  void ResumeEditing();

  // libedit calls back without a context: the one console that edits.
  static inline Console* current_ = nullptr;

  asio::io_context& io_;
  const bool interactive_;
  const bool styled_;
  const bool sanitise_;
  bool editing_ = false;
  bool paging_ = false;
  bool resume_editing_ = false;                      // after paging
  std::vector<std::pair<FILE*, std::string>> held_;  // printed while paging
  std::string prompt_;
  LineHandler on_line_;
  // On a terminal: libedit reads it a character at a time whenever the loop sees it readable.
  std::optional<asio::posix::stream_descriptor> terminal_;
  std::optional<asio::signal_set> resize_;
  // Otherwise: a thread reads whole lines and hands them to the loop.
  std::thread reader_;
  std::atomic<bool> reader_done_ = false;
};

}  // namespace chat::console

#endif  // CLIENT_CHAT_CONSOLE_H_
