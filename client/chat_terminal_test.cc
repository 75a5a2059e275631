// The console client as a person uses it: in a real terminal (tmux, on a socket of its own),
// against the room served in-process on a loopback port chosen by the system. Also its command
// line and its exit status when the connection goes. Every process is stopped by its pid.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat/client/client.h"
#include "chat/client/testing/relay.h"
#include "chat/client/testing/run_program.h"
#include "chat/server/testing/room_server.h"

namespace chat::client {
namespace {

using testing::Outcome;
using testing::RunProgram;

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// How long any one step may wait before the test gives up; generous for a loaded machine.
constexpr std::chrono::seconds kPatience{60};
const char kTime[] = "[0-9]{2}:[0-9]{2}:[0-9]{2} ";

// A tmux server on a socket of its own with one window running one program. The destructor
// kills the program and the tmux server by their pids.
class Terminal {
 public:
  Terminal() {
    static int count = 0;
    socket_ = "chat-terminal-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    config_ = ::testing::TempDir() + socket_ + ".conf";
    std::ofstream(config_) << "set -g status off\n"
                              "set -g remain-on-exit on\n"
                              "set -g default-terminal screen\n";
  }
  ~Terminal() {
    if (pane_pid_ > 0) KillAndWait(pane_pid_);
    if (server_pid_ > 0) {
      Tmux({"kill-server"});
      KillAndWait(server_pid_);
    }
    std::remove(config_.c_str());
  }

  static bool Available() { return RunProgram({"tmux", "-V"}).status == 0; }

  // Starts `argv` (no shell words in it) in a window of `columns` x 24.
  bool Start(const std::vector<std::string>& argv, int columns = 100,
             const std::vector<std::string>& env = {}) {
    std::string command = "exec env -u NO_COLOR TERM=screen";
    for (const std::string& e : env) command += " '" + e + "'";
    for (const std::string& a : argv) command += " '" + a + "'";
    Outcome r = RunProgram({"tmux", "-L", socket_, "-f", config_, "new-session", "-d", "-x",
                            std::to_string(columns), "-y", "24", command});
    if (r.status != 0) return false;
    server_pid_ = std::atoi(Tmux({"display-message", "-p", "#{pid}"}).c_str());
    pane_pid_ = std::atoi(Tmux({"display-message", "-p", "#{pane_pid}"}).c_str());
    return server_pid_ > 0 && pane_pid_ > 0;
  }

  // The screen's lines, without blanks at their ends; with `escapes`, with their SGR codes.
  std::vector<std::string> Screen(bool escapes = false) {
    std::vector<std::string> args = {"capture-pane", "-p"};
    if (escapes) args.push_back("-e");
    std::istringstream text(Tmux(args));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
      line.erase(line.find_last_not_of(' ') + 1);
      lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // Everything the window has shown, scrolled off or not.
  std::string AllText() { return Tmux({"capture-pane", "-p", "-S", "-"}); }
  std::string ScreenText() {
    std::string all;
    for (const std::string& line : Screen()) all += line + "\n";
    return all;
  }
  // The last line on the screen that is not blank.
  std::string LastLine() {
    std::vector<std::string> lines = Screen();
    return lines.empty() ? "" : lines.back();
  }
  std::pair<int, int> Cursor() {
    std::istringstream xy(Tmux({"display-message", "-p", "#{cursor_x} #{cursor_y}"}));
    std::pair<int, int> at{-1, -1};
    xy >> at.first >> at.second;
    return at;
  }

  void Type(const std::string& text) { Tmux({"send-keys", "-l", text}); }
  void Press(const std::string& key) { Tmux({"send-keys", key}); }

  // The program's exit status once it has ended, 128 + the number of the signal that ended it,
  // or -1 while it runs. tmux marks the pane dead as soon as the terminal closes, which can be
  // before it has collected the program's status: until then the status is blank, and the
  // program is taken as still running rather than as having exited with 0.
  int ExitStatus() {
    std::istringstream dead(
        Tmux({"display-message", "-p", "#{pane_dead}:#{pane_dead_status}:#{pane_dead_signal}"}));
    std::string is_dead, status, signal;
    std::getline(dead, is_dead, ':');
    std::getline(dead, status, ':');
    std::getline(dead, signal);
    if (is_dead != "1") return -1;
    if (!status.empty()) return std::atoi(status.c_str());
    if (!signal.empty()) return 128 + std::atoi(signal.c_str());
    // Left alone, tmux may never collect it: it removes the pane's utmp record when the terminal
    // closes, and the program's SIGCHLD can arrive while libutempter has its own handler in and
    // be lost. Another SIGCHLD makes tmux look for ended children again.
    ::kill(server_pid_, SIGCHLD);
    return -1;
  }

  // Waits until `done` holds; false when kPatience runs out first.
  bool WaitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

 private:
  std::string Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-L", socket_});
    return RunProgram(args).out;
  }
  // Neither is a child of the test, so their end is seen by probing the pid.
  static void KillAndWait(pid_t pid) {
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 600 && ::kill(pid, 0) == 0; ++i) {
      ::waitpid(pid, nullptr, WNOHANG);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string socket_, config_;
  pid_t server_pid_ = -1, pane_pid_ = -1;
};

std::vector<std::string> Lines(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.UserID + ": " + m.Content);
  return out;
}

int Count(const std::vector<std::string>& lines, const std::string& pattern) {
  std::regex re(pattern);
  int n = 0;
  for (const std::string& line : lines) n += std::regex_search(line, re) ? 1 : 0;
  return n;
}

// For each line of a screen captured with its SGR codes, a mask: 'd' for each dimmed cell, a blank
// for each other. A code holds until the next one, across the ends of lines.
std::vector<std::string> DimCells(const std::vector<std::string>& lines) {
  std::vector<std::string> masks;
  bool dim = false;
  for (const std::string& line : lines) {
    std::string mask;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
        size_t end = line.find('m', i);
        if (end == std::string::npos) break;
        std::istringstream codes(line.substr(i + 2, end - i - 2));
        std::string code;
        if (end == i + 2) dim = false;
        while (std::getline(codes, code, ';')) {
          if (code.empty() || code == "0" || code == "22") dim = false;
          if (code == "2") dim = true;
        }
        i = end;
      } else {
        mask += dim ? 'd' : ' ';
      }
    }
    masks.push_back(mask);
  }
  return masks;
}

class ChatTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  }
  std::vector<std::string> ClientCommand(const std::string& user) {
    return {
        CHAT_CLIENT_BINARY, "--host", "127.0.0.1", "--port", std::to_string(server_.port()), user};
  }
  chat::testing::RoomServer server_;
};

TEST_F(ChatTerminalTest, MessageArrivesAboveAHalfTypedLine) {
  Terminal ann;
  ASSERT_TRUE(ann.Start(ClientCommand("ann")));
  ASSERT_TRUE(ann.WaitFor([&] { return ann.LastLine() == "ann>"; })) << ann.ScreenText();
  ann.Type("half typed");
  ASSERT_TRUE(ann.WaitFor([&] { return ann.LastLine() == "ann> half typed"; })) << ann.ScreenText();

  Client bob;
  ASSERT_TRUE(bob.Connect("127.0.0.1", server_.port()).ok());
  ASSERT_TRUE(bob.Join("bob").ok());
  Message hello{"bob", "hello from bob", {}};
  ASSERT_TRUE(bob.SendMessage(hello).ok());

  // The message is written first and the input line is drawn again after it: wait for both.
  ASSERT_TRUE(ann.WaitFor([&] {
    std::vector<std::string> lines = ann.Screen();
    return Count(lines, std::string("^") + kTime + "bob: hello from bob$") == 1 &&
           lines.back() == "ann> half typed";
  })) << ann.ScreenText();
  // The message on a line of its own above the input line, which is intact, with the cursor at
  // its end.
  std::vector<std::string> screen = ann.Screen();
  ASSERT_GE(screen.size(), 4u);
  EXPECT_THAT(screen[screen.size() - 4], HasSubstr("/help lists the commands"));
  EXPECT_THAT(screen[screen.size() - 3],
              ContainsRegex(std::string("^") + kTime + "SYSTEM: User \\[bob\\] joined$"));
  EXPECT_THAT(screen[screen.size() - 2],
              ContainsRegex(std::string("^") + kTime + "bob: hello from bob$"));
  EXPECT_EQ(screen[screen.size() - 1], "ann> half typed");
  EXPECT_EQ(ann.Cursor(), std::make_pair(15, static_cast<int>(screen.size()) - 1));
  EXPECT_EQ(Count(screen, "half typed"), 1) << ann.ScreenText();

  // Finishing the line sends it; it is shown once, as the room stored it, not as typed, and
  // after what was stored before it (bob's message, very likely not yet collected by a poll).
  ann.Type(" and done");
  Message before{"bob", "just before", {}};
  ASSERT_TRUE(bob.SendMessage(before).ok());
  ann.Press("Enter");
  ASSERT_TRUE(ann.WaitFor([&] {
    std::vector<std::string> lines = ann.Screen();
    return Count(lines, std::string("^") + kTime + "ann: half typed and done$") == 1 &&
           lines.back() == "ann>";
  })) << ann.ScreenText();
  screen = ann.Screen();
  EXPECT_EQ(Count(screen, "half typed"), 1) << ann.ScreenText();
  ASSERT_GE(screen.size(), 3u);
  EXPECT_THAT(screen[screen.size() - 3], ContainsRegex(std::string(kTime) + "bob: just before$"));
  EXPECT_THAT(screen[screen.size() - 2],
              ContainsRegex(std::string(kTime) + "ann: half typed and done$"));
  EXPECT_EQ(screen.back(), "ann>");
  Result<std::vector<Message>> got = bob.GetMessages("bob");
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(Lines(got.value()), ::testing::ElementsAre("ann: half typed and done"));

  // Notices from the room are set apart (dimmed); messages are not.
  std::vector<std::string> dim = DimCells(ann.Screen(true));
  screen = ann.Screen();
  for (size_t i = 0; i < screen.size() && i < dim.size(); ++i) {
    size_t at = screen[i].find("SYSTEM: User");
    if (at != std::string::npos) {
      EXPECT_EQ(dim[i][at], 'd') << "not dimmed: " << screen[i];
    }
    at = screen[i].find("hello from bob");
    if (at != std::string::npos) {
      EXPECT_EQ(dim[i][at], ' ') << "dimmed: " << screen[i];
    }
  }

  // /history N shows the last N messages in place (here the whole history); the line typed is
  // a command, not a message.
  ann.Type("/history 100");
  ann.Press("Enter");
  ASSERT_TRUE(ann.WaitFor([&] { return Count(ann.Screen(), "-- end of the history --") == 1; }))
      << ann.ScreenText();
  screen = ann.Screen();
  EXPECT_EQ(Count(screen, std::string("^") + kTime + "bob: hello from bob$"), 2);
  EXPECT_EQ(Count(screen, "/history"), 0) << ann.ScreenText();

  // Ctrl-D on an empty line leaves the room and ends the client with status 0.
  ann.Press("C-d");
  ASSERT_TRUE(ann.WaitFor([&] { return ann.ExitStatus() >= 0; })) << ann.ScreenText();
  EXPECT_EQ(ann.ExitStatus(), 0) << ann.ScreenText();
  Result<std::vector<Message>> history = bob.GetHistory();
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(Lines(history.value()).back(), "SYSTEM: User [ann] left");
  EXPECT_TRUE(bob.Leave("bob").ok());
}

TEST_F(ChatTerminalTest, LineLongerThanTheTerminalIsRedrawnWhole) {
  Terminal ann;
  ASSERT_TRUE(ann.Start(ClientCommand("ann"), 40));
  ASSERT_TRUE(ann.WaitFor([&] { return ann.LastLine() == "ann>"; })) << ann.ScreenText();
  // 5 columns of prompt and 50 of text: two rows, the cursor moved back into the first.
  std::string text(25, 'a');
  text += std::string(25, 'b');
  ann.Type(text);
  for (int i = 0; i < 30; ++i) ann.Press("Left");
  // The line ends in the second row, and the cursor passes the column it goes back to in the
  // first while the line is echoed, so both are waited for.
  auto line_drawn = [&](const std::vector<std::string>& lines) {
    return lines.size() >= 2 && lines[lines.size() - 2] + lines.back() == "ann> " + text &&
           ann.Cursor() == std::make_pair(5 + 20, static_cast<int>(lines.size()) - 2);
  };
  ASSERT_TRUE(ann.WaitFor([&] { return line_drawn(ann.Screen()); })) << ann.ScreenText();

  Client bob;
  ASSERT_TRUE(bob.Connect("127.0.0.1", server_.port()).ok());
  ASSERT_TRUE(bob.Join("bob").ok());
  // The notice is written first and the input line is drawn again after it: wait for both.
  ASSERT_TRUE(ann.WaitFor([&] {
    std::vector<std::string> lines = ann.Screen();
    return Count(lines, "SYSTEM: User \\[bob\\] joined$") == 1 && line_drawn(lines);
  })) << ann.ScreenText();
  std::vector<std::string> screen = ann.Screen();
  ASSERT_GE(screen.size(), 3u);
  EXPECT_THAT(screen[screen.size() - 3], ContainsRegex("SYSTEM: User \\[bob\\] joined$"));
  EXPECT_EQ(screen[screen.size() - 2] + screen[screen.size() - 1], "ann> " + text);
  EXPECT_EQ(Count(screen, "aaaa"), 1) << ann.ScreenText();
  EXPECT_EQ(ann.Cursor(), std::make_pair(25, static_cast<int>(screen.size()) - 2));

  // Control characters from others are shown, not obeyed: no one clears another's screen.
  Message escape{"bob", "\033[2Jgone?", {}};
  ASSERT_TRUE(bob.SendMessage(escape).ok());
  ASSERT_TRUE(ann.WaitFor([&] { return Count(ann.Screen(), "bob: \\^\\[\\[2Jgone\\?$") == 1; }))
      << ann.ScreenText();
  EXPECT_EQ(Count(ann.Screen(), "SYSTEM: User \\[bob\\] joined$"), 1) << ann.ScreenText();

  ann.Press("C-e");
  ann.Press("C-u");
  ann.Type("/quit");
  ann.Press("Enter");
  ASSERT_TRUE(ann.WaitFor([&] { return ann.ExitStatus() >= 0; })) << ann.ScreenText();
  EXPECT_EQ(ann.ExitStatus(), 0);
  EXPECT_TRUE(bob.Leave("bob").ok());
}

TEST_F(ChatTerminalTest, EachWayOfLeavingLeavesTheRoom) {
  struct Case {
    std::vector<std::string> keys;  // tmux key names; text is typed literally
    std::string user;
  };
  const Case cases[] = {
      {{"/quit", "Enter"}, "quitter"},
      {{"C-d"}, "eof"},
      {{"some text", "C-c"}, "interrupted"},  // a half-typed line is not sent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Terminal t;
    ASSERT_TRUE(t.Start(ClientCommand(c.user)));
    ASSERT_TRUE(t.WaitFor([&] { return t.LastLine() == c.user + ">"; })) << t.ScreenText();
    for (const std::string& key : c.keys) {
      if (key == "Enter" || key.starts_with("C-")) {
        t.Press(key);
      } else {
        t.Type(key);
      }
    }
    ASSERT_TRUE(t.WaitFor([&] { return t.ExitStatus() >= 0; })) << t.ScreenText();
    EXPECT_EQ(t.ExitStatus(), 0) << t.ScreenText();
    std::vector<std::string> log = server_.log_capture().Messages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "User [" + c.user + "] left. Total clients: 0");
    EXPECT_EQ(Count(log, "Message from"), 0);
  }
}

// With --exit-on-disconnect, a lost connection is said plainly and ends the client with status 1,
// on a terminal and off it.
TEST(ChatClientLostTest, OnATerminal) {
  if (!Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  auto server = std::make_unique<chat::testing::RoomServer>();
  std::string port = std::to_string(server->port());
  Terminal ann;
  ASSERT_TRUE(ann.Start(
      {CHAT_CLIENT_BINARY, "--exit-on-disconnect", "--host", "127.0.0.1", "--port", port, "ann"}));
  ASSERT_TRUE(ann.WaitFor([&] { return ann.LastLine() == "ann>"; })) << ann.ScreenText();
  ann.Type("unsent");
  ASSERT_TRUE(ann.WaitFor([&] { return ann.LastLine() == "ann> unsent"; })) << ann.ScreenText();
  server.reset();
  ASSERT_TRUE(ann.WaitFor([&] { return ann.ExitStatus() >= 0; })) << ann.ScreenText();
  EXPECT_EQ(ann.ExitStatus(), 1);
  EXPECT_THAT(ann.ScreenText(), HasSubstr("chat-client: lost the connection to 127.0.0.1:" + port));
}

TEST(ChatClientLostTest, OffATerminal) {
  auto server = std::make_unique<chat::testing::RoomServer>();
  std::string port = std::to_string(server->port());
  testing::RunOptions options;
  options.while_running = [&](int) {
    // Joined once the room has logged it; then the room goes away.
    for (int i = 0; i < 600; ++i) {
      if (server->log_capture().Text().find("User [ann] joined") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server.reset();
  };
  Outcome run = RunProgram(
      {CHAT_CLIENT_BINARY, "--host", "127.0.0.1", "--port", port, "--exit-on-disconnect", "ann"},
      options);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("chat-client: lost the connection to 127.0.0.1:" + port));
}

// The connection goes: the client says so, connects again and keeps the line being typed, which
// is then sent once.
TEST_F(ChatTerminalTest, ReconnectsKeepingTheHalfTypedLine) {
  testing::Relay relay(server_.port());
  Terminal ann;
  ASSERT_TRUE(ann.Start(
      {CHAT_CLIENT_BINARY, "--host", "127.0.0.1", "--port", std::to_string(relay.port()), "ann"}));
  ASSERT_TRUE(ann.WaitFor([&] { return ann.LastLine() == "ann>"; })) << ann.ScreenText();
  ann.Type("half typed");
  ASSERT_TRUE(ann.WaitFor([&] { return ann.LastLine() == "ann> half typed"; })) << ann.ScreenText();

  relay.Cut();
  ASSERT_TRUE(ann.WaitFor([&] {
    std::vector<std::string> lines = ann.Screen();
    return Count(lines, "chat-client: lost the connection to 127.0.0.1:") == 1 &&
           Count(lines, "connected again to 127.0.0.1:.*nothing was missed") == 1 &&
           lines.back() == "ann> half typed";
  })) << ann.ScreenText();
  EXPECT_EQ(ann.ExitStatus(), -1);

  ann.Type(" and sent");
  ann.Press("Enter");
  ASSERT_TRUE(ann.WaitFor([&] {
    std::vector<std::string> lines = ann.Screen();
    return Count(lines, std::string("^") + kTime + "ann: half typed and sent$") == 1 &&
           lines.back() == "ann>";
  })) << ann.ScreenText();
  Client bob;
  ASSERT_TRUE(bob.Connect("127.0.0.1", server_.port()).ok());
  std::vector<std::string> history = Lines(bob.GetHistory().value());
  EXPECT_EQ(std::count(history.begin(), history.end(), "ann: half typed and sent"), 1);

  // One's own message is set apart: the name in bold.
  for (const std::string& line : ann.Screen(true)) {
    if (line.find("half typed and sent") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("\033[1mann")) << line;
    }
  }
  ann.Press("C-d");
  ASSERT_TRUE(ann.WaitFor([&] { return ann.ExitStatus() >= 0; })) << ann.ScreenText();
  EXPECT_EQ(ann.ExitStatus(), 0);
}

// A large room: joining shows the last 50 messages and how many more /history shows; /history
// gives the whole history to $PAGER, and the prompt comes back after it.
TEST_F(ChatTerminalTest, LargeRoomShowsItsEndAndPagesTheWhole) {
  Client bob;
  ASSERT_TRUE(bob.Connect("127.0.0.1", server_.port()).ok());
  ASSERT_TRUE(bob.Join("bob").ok());
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(bob.SendMessage({"bob", "old " + std::to_string(i), {}}).ok());
  }
  // 121 messages before ann joins, 122 with her join notice: 72 earlier than the last 50.
  std::string paged =
      ::testing::TempDir() + "chat-terminal-test-paged-" + std::to_string(::getpid());
  std::remove(paged.c_str());
  Terminal ann;
  ASSERT_TRUE(ann.Start(ClientCommand("ann"), 100, {"PAGER=cat > " + paged}));
  ASSERT_TRUE(ann.WaitFor([&] { return ann.LastLine() == "ann>"; })) << ann.ScreenText();
  std::string screen = ann.AllText();
  EXPECT_THAT(screen, HasSubstr("-- 72 earlier messages: /history shows them all"));
  EXPECT_THAT(screen, HasSubstr("bob: old 119"));
  EXPECT_THAT(screen, HasSubstr("bob: old 71\n"));
  EXPECT_THAT(screen, ::testing::Not(HasSubstr("bob: old 70\n")));

  ann.Type("/history");
  ann.Press("Enter");
  auto paged_lines = [&] {
    std::ifstream in(paged);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  ASSERT_TRUE(ann.WaitFor([&] { return paged_lines().size() == 122u && ann.LastLine() == "ann>"; }))
      << ann.ScreenText();
  std::vector<std::string> lines = paged_lines();
  EXPECT_THAT(lines.front(), HasSubstr("SYSTEM: User [bob] joined"));
  EXPECT_THAT(lines[1], HasSubstr("bob: old 0"));
  EXPECT_THAT(lines.back(), HasSubstr("SYSTEM: User [ann] joined"));
  std::remove(paged.c_str());

  // The same through less -R, where it is installed: its screen, and q gives the prompt back.
  if (RunProgram({"sh", "-c", "command -v less"}).status == 0) {
    Terminal carol;
    ASSERT_TRUE(carol.Start(ClientCommand("carol"), 100, {"PAGER=less -R"}));
    ASSERT_TRUE(carol.WaitFor([&] { return carol.LastLine() == "carol>"; })) << carol.ScreenText();
    carol.Type("/history");
    carol.Press("Enter");
    ASSERT_TRUE(carol.WaitFor([&] {
      std::vector<std::string> s = carol.Screen();
      return !s.empty() && s.front().find("SYSTEM: User [bob] joined") != std::string::npos &&
             s.back() == ":";
    })) << carol.ScreenText();
    carol.Press("G");  // to the end
    ASSERT_TRUE(carol.WaitFor([&] {
      return Count(carol.Screen(), "User \\[carol\\] joined") == 1;
    })) << carol.ScreenText();
    carol.Press("q");
    ASSERT_TRUE(carol.WaitFor([&] { return carol.LastLine() == "carol>"; })) << carol.ScreenText();
    carol.Press("C-d");
    ASSERT_TRUE(carol.WaitFor([&] { return carol.ExitStatus() >= 0; })) << carol.ScreenText();
    EXPECT_EQ(carol.ExitStatus(), 0);
  }
}

// Off a terminal: one record per message, further lines marked by a tab, and the warning when
// the history shows the name in the room already.
TEST(ChatClientScriptTest, OneRecordPerMessage) {
  chat::testing::RoomServer server;
  Client bob;
  ASSERT_TRUE(bob.Connect("127.0.0.1", server.port()).ok());
  ASSERT_TRUE(bob.Join("bob").ok());
  ASSERT_TRUE(bob.SendMessage({"bob", "two\nlines", {}}).ok());
  ASSERT_TRUE(bob.Join("ann").ok());  // someone is in the room as ann already
  Outcome run = RunProgram(
      {CHAT_CLIENT_BINARY, "--host", "127.0.0.1", "--port", std::to_string(server.port()), "ann"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ContainsRegex(std::string("^") + kTime + "SYSTEM: User \\[bob\\] joined\n" +
                                     kTime + "bob: two\n\tlines\n"));
  EXPECT_THAT(run.err, HasSubstr("warning: the history shows ann in the room already"));
}

TEST(ChatClientCommandLineTest, ExitStatusAndWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--help"},
       0,
       "usage: chat-client [--host HOST] [--port PORT] [--exit-on-disconnect] USER_ID",
       ""},
      {{}, 2, "", "usage: chat-client"},
      {{"ann", "bob"}, 2, "", "usage: chat-client"},
      {{"--port", "80x", "ann"}, 2, "", "not a port number: 80x"},
      {{"--port", "70000", "ann"}, 2, "", "not a port number: 70000"},
      // Port 1 on loopback: nothing listens there on a test machine.
      {{"--host", "127.0.0.1", "--port", "1", "ann"},
       1,
       "",
       "chat-client: cannot connect to 127.0.0.1:1: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {CHAT_CLIENT_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome run = RunProgram(argv);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, HasSubstr(c.out));
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace chat::client
