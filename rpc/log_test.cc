#include "chat/rpc/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace rpc {
namespace {

std::tm MakeTm(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// Everything written to a temporary file so far.
std::string ReadAll(std::FILE* f) {
  std::string out;
  int fd = fileno(f);
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

TEST(FormatLogLineTest, PadsEveryPieceAndEndsWithOneLineFeed) {
  struct Case {
    std::tm t;
    std::string_view message;
    std::string_view line;
  };
  const Case cases[] = {
      {MakeTm(2026, 1, 1, 0, 0, 1), "hello", "2026/01/01 00:00:01 hello\n"},
      {MakeTm(2026, 12, 31, 23, 59, 59), "hello", "2026/12/31 23:59:59 hello\n"},
      {MakeTm(999, 2, 3, 4, 5, 6), "x", "0999/02/03 04:05:06 x\n"},
      {MakeTm(7, 2, 3, 4, 5, 6), "x", "0007/02/03 04:05:06 x\n"},
      {MakeTm(12345, 10, 11, 12, 13, 14), "x", "12345/10/11 12:13:14 x\n"},
      {MakeTm(2026, 1, 1, 0, 0, 0), "", "2026/01/01 00:00:00 \n"},
      {MakeTm(2026, 1, 1, 0, 0, 0), "\n", "2026/01/01 00:00:00 \n"},
      {MakeTm(2026, 1, 1, 0, 0, 0), "ends\n", "2026/01/01 00:00:00 ends\n"},
      {MakeTm(2026, 1, 1, 0, 0, 0), "ends\n\n", "2026/01/01 00:00:00 ends\n\n"},
      {MakeTm(2026, 1, 1, 0, 0, 0), "a\nb", "2026/01/01 00:00:00 a\nb\n"},
      {MakeTm(2026, 1, 1, 0, 0, 0), "cr\r", "2026/01/01 00:00:00 cr\r\n"},
      {MakeTm(2026, 1, 1, 0, 0, 0), std::string_view("nul\0x", 5),
       std::string_view("2026/01/01 00:00:00 nul\0x\n", 26)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    EXPECT_EQ(FormatLogLine(c.t, c.message), c.line);
  }
}

TEST(LogTest, WritesTheLocalTimeThenTheMessage) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Log log(fileno(f));
  log.Write("Chat server started on :8080");
  log.Write("two\nlines");
  log.Write("");
  std::string out = ReadAll(f);
  std::fclose(f);
  std::regex pattern(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Chat server started on :8080\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d two\nlines\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \n");
  EXPECT_TRUE(std::regex_match(out, pattern)) << out;
}

TEST(LogTest, FailedWritesAreIgnored) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  Log log(fd);
  log.Write("nowhere to go");
  log.Write("still nowhere");
  ::close(fd);
}

TEST(LogTest, ConcurrentLinesNeverMix) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  Log log(fds[1]);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Many lines are longer than the pipe's atomic write, so only the log's lock keeps them whole.
  auto message = [](int t, int i) {
    return "t" + std::to_string(t) + " i" + std::to_string(i) + " " +
           std::string(static_cast<size_t>(1 + (t * 977 + i * 131) % 9000), 'a' + t);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Write(message(t, i));
    });
  }
  for (auto& th : threads) th.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) want.insert(message(t, i));
  }
  std::set<std::string> got;
  const std::regex prefix("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(pos, end - pos);
    ASSERT_GE(line.size(), 20u);
    ASSERT_TRUE(std::regex_match(line.substr(0, 20), prefix)) << line.substr(0, 40);
    EXPECT_TRUE(got.insert(line.substr(20)).second);
    pos = end + 1;
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace rpc

namespace rpc {
namespace {

// Lines gathered on a thread wait until the Gather ends, the thread writes to another log, or
// FlushGathered, unless a line after them leaves first: the log's lines leave in the order they
// were written, whatever the thread, so another thread's line takes them along in its write.
TEST(LogTest, GatheredLinesLeaveInTheOrderTheyWereWritten) {
  std::FILE* fa = std::tmpfile();
  std::FILE* fb = std::tmpfile();
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  Log a(fileno(fa)), b(fileno(fb));
  auto messages = [](std::FILE* f) {
    std::vector<std::string> out;
    std::string text = ReadAll(f);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      out.push_back(text.substr(pos + 20, end - pos - 20));
      pos = end + 1;
    }
    return out;
  };
  {
    Log::Gather gather;
    a.Write("a1");
    a.Write({"a", "2"});
    EXPECT_TRUE(messages(fa).empty());
    b.Write("b1");  // another log: a's lines leave first
    EXPECT_EQ(messages(fa), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_TRUE(messages(fb).empty());
    Log::FlushGathered();
    EXPECT_EQ(messages(fb), (std::vector<std::string>{"b1"}));
    {
      Log::Gather inner;
      b.Write("b2");
    }
    EXPECT_EQ(messages(fb).size(), 1u) << "an inner Gather leaves the lines to the outer";
    std::thread([&] { b.Write("b3"); }).join();  // written after b2, so b2 goes with it
    EXPECT_EQ(messages(fb), (std::vector<std::string>{"b1", "b2", "b3"}));
    b.Write("b4");
    Log::FlushGathered();
    EXPECT_EQ(messages(fb), (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
    a.Write("a3");
  }
  EXPECT_EQ(messages(fa), (std::vector<std::string>{"a1", "a2", "a3"}));
  a.Write("a4");  // no Gather: at once
  EXPECT_EQ(messages(fa).back(), "a4");
  std::fclose(fa);
  std::fclose(fb);
}

}  // namespace
}  // namespace rpc
