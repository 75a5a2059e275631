// The real binaries together on port 8080: chat-server, the console chat-client, and a second
// member through the client library. Every child is killed by its pid when the test ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "chat/client/client.h"

namespace chat::client {
namespace {

// How long any one step may wait for a child before the test gives up.
constexpr int kPatienceMs = 60'000;
const char kTimePrefix[] = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";

// A child process with its standard input, output and error on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    Kill();
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool started() const { return pid_ > 0; }
  void Write(const std::string& text) { (void)::write(in_, text.data(), text.size()); }
  void CloseInput() {
    ::close(in_);
    in_ = -1;
  }
  // The next line of standard output or error, without its line feed; false at the end or
  // when nothing came in time.
  bool OutLine(std::string* line) { return NextLine(out_, &out_text_, line); }
  bool ErrLine(std::string* line) { return NextLine(err_, &err_text_, line); }

  // Waits for the child to end; gives its exit status, or -1.
  int Wait() {
    std::string rest;
    while (NextLine(out_, &out_text_, &rest)) {
    }
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  static bool NextLine(int fd, std::string* buffer, std::string* line) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (;;) {
      size_t nl = buffer->find('\n');
      if (nl != std::string::npos) {
        *line = buffer->substr(0, nl);
        buffer->erase(0, nl + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      pollfd p{fd, POLLIN, 0};
      if (fd < 0 || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      buffer->append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

MATCHER_P(LogLine, text, "") {
  return std::regex_match(arg, std::regex(std::string(kTimePrefix) + text));
}

std::vector<std::string> Lines(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.UserID + ": " + m.Content);
  return out;
}

TEST(ChatSessionTest, ConsoleClientAndLibraryClientOnPort8080) {
  Child server({CHAT_SERVER_BINARY});
  ASSERT_TRUE(server.started());
  std::string line;
  ASSERT_TRUE(server.ErrLine(&line));
  ASSERT_THAT(line, LogLine("Chat server started on :8080")) << "is port 8080 free?";

  Child ann({CHAT_CLIENT_BINARY, "--host", "127.0.0.1", "ann"});
  ASSERT_TRUE(ann.started());
  ASSERT_TRUE(server.ErrLine(&line));
  EXPECT_THAT(line, LogLine("User \\[ann\\] joined\\. Total clients: 1"));
  ASSERT_TRUE(ann.OutLine(&line));  // the history
  EXPECT_THAT(line, ::testing::EndsWith(" SYSTEM: User [ann] joined"));

  Client bob;
  ASSERT_TRUE(bob.Connect("localhost", 8080).ok());
  ASSERT_TRUE(bob.Join("bob").ok());
  ASSERT_TRUE(server.ErrLine(&line));
  EXPECT_THAT(line, LogLine("User \\[bob\\] joined\\. Total clients: 2"));

  ann.Write("hello, bob\n");
  ASSERT_TRUE(server.ErrLine(&line));
  EXPECT_THAT(line, LogLine("Message from \\[ann\\]: hello, bob"));
  // Stored before it was logged, so bob's inbox holds it now.
  Result<std::vector<Message>> got = bob.GetMessages("bob");
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(Lines(got.value()), ::testing::ElementsAre("ann: hello, bob"));

  ASSERT_TRUE(bob.SendMessage({"bob", "hi ann", {}}).ok());
  ASSERT_TRUE(server.ErrLine(&line));
  EXPECT_THAT(line, LogLine("Message from \\[bob\\]: hi ann"));
  // The console client shows it at its next poll: its own join notice came with the history,
  // then bob's join notice and bob's message.
  std::vector<std::string> shown;
  while (ann.OutLine(&line)) {
    shown.push_back(line.substr(line.find(' ') + 1));
    if (shown.back() == "bob: hi ann") break;
  }
  EXPECT_THAT(shown, ::testing::ElementsAre("SYSTEM: User [bob] joined", "bob: hi ann"));

  ann.CloseInput();  // the end of input: ann leaves
  ASSERT_TRUE(server.ErrLine(&line));
  EXPECT_THAT(line, LogLine("User \\[ann\\] left\\. Total clients: 1"));
  EXPECT_EQ(ann.Wait(), 0);

  Result<bool> left = bob.Leave("bob");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left.value());
  ASSERT_TRUE(server.ErrLine(&line));
  EXPECT_THAT(line, LogLine("User \\[bob\\] left\\. Total clients: 0"));

  Result<std::vector<Message>> history = bob.GetHistory();
  ASSERT_TRUE(history.ok());
  EXPECT_THAT(Lines(history.value()),
              ::testing::ElementsAre("SYSTEM: User [ann] joined", "SYSTEM: User [bob] joined",
                                     "ann: hello, bob", "bob: hi ann", "SYSTEM: User [ann] left",
                                     "SYSTEM: User [bob] left"));
  server.Kill();
}

}  // namespace
}  // namespace chat::client
