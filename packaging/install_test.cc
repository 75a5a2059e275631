// `cmake --install` of this build into a fresh prefix, and a project of its own built against
// it: client/examples, the minimal program of the README, found with find_package(chat). The
// program then talks to the room served in-process on a loopback port chosen by the system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chat/client/client.h"
#include "chat/client/testing/run_program.h"
#include "chat/server/testing/room_server.h"

namespace chat::client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Outcome;
using testing::RunOptions;
using testing::RunProgram;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory of its own under the test's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "chat-install-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

RunOptions Slow() {
  RunOptions options;
  options.patience = std::chrono::seconds(600);  // a compiler run on a loaded machine
  return options;
}

// The README shows the example program whole, from its first #include on.
TEST(InstallTest, ReadmeShowsTheExampleProgram) {
  std::string program = ReadFile(std::string(CHAT_SOURCE_DIR) + "/client/examples/minimal.cc");
  size_t first_include = program.find("#include");
  ASSERT_NE(first_include, std::string::npos);
  EXPECT_THAT(ReadFile(std::string(CHAT_SOURCE_DIR) + "/README.md"),
              HasSubstr("```cpp\n" + program.substr(first_include) + "```\n"));
}

TEST(InstallTest, OutsideProjectFindsTheClientLibraryAndCallsARoom) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::path prefix = dir.path() / "prefix";
  Outcome install = RunProgram({CHAT_CMAKE, "--install", CHAT_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  std::vector<std::string> expected = {
      "bin/chat-server",
      "bin/chat-client",
      "include/chat/client/client.h",
      "lib/systemd/system/chat-server.service",
      "share/doc/chat-room/README.md",
  };
  if (CHAT_HAVE_BENCH) expected.push_back("bin/chat-bench");
  if (CHAT_HAVE_WEB) {
    expected.push_back("bin/chat-web");
    expected.push_back("lib/systemd/system/chat-web.service");
  }
  if (CHAT_HAVE_PAGE) {
    for (const char* file : {"index.html", "app.js", "style.css"}) {
      expected.push_back(std::string("share/chat-room/www/") + file);
    }
  }
  for (const std::string& file : expected) {
    EXPECT_TRUE(fs::exists(prefix / file)) << file;
  }
  EXPECT_THAT(ReadFile(prefix / "lib/systemd/system/chat-server.service"),
              HasSubstr("\nExecStart=" + (prefix / "bin/chat-server").string() + "\n"));
  if (CHAT_HAVE_WEB) {
    EXPECT_THAT(ReadFile(prefix / "lib/systemd/system/chat-web.service"),
                HasSubstr("\nExecStart=" + (prefix / "bin/chat-web").string() + " --web-root " +
                          (prefix / "share/chat-room/www").string() + "\n"));
  }

  // A program includes the headers by their path under include/, the project's name first, so
  // the installed headers include each other so too, and every one they include is installed.
  // Nothing of the server or of test support is installed.
  fs::path include = prefix / "include";
  std::regex included("#\\s*include\\s*([\"<])([^\">]+)[\">]");
  std::set<std::string> wrong;
  std::set<std::string> installed;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(include)) {
    if (!e.is_regular_file()) continue;
    std::string name = fs::relative(e.path(), include).string();
    installed.insert(name);
    std::string text = ReadFile(e.path());
    for (std::sregex_iterator m(text.begin(), text.end(), included), end; m != end; ++m) {
      std::string path = (*m)[2].str();
      bool project =
          (*m)[1].str() == "\"" || path.starts_with("chat/") || fs::exists(include / "chat" / path);
      if (project && !(path.starts_with("chat/") && fs::exists(include / path))) {
        wrong.insert(name + " -> " + path);
      }
    }
  }
  EXPECT_THAT(wrong, ::testing::IsEmpty());
  EXPECT_THAT(installed, ::testing::Contains("chat/client/client.h"));
  EXPECT_THAT(installed, ::testing::Each(::testing::StartsWith("chat/")));
  EXPECT_THAT(installed, ::testing::Each(::testing::Not(::testing::AnyOf(
                             HasSubstr("server/"), HasSubstr("testing/"), HasSubstr("_test")))));

  // The one include directory a program gets is include/ itself: include/chat is not on its
  // path, so that client/client.h or base/status.h of its own stays its own.
  std::string targets;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(prefix)) {
    if (e.path().filename() == "chatTargets.cmake") targets = ReadFile(e.path());
  }
  EXPECT_THAT(targets, HasSubstr("INTERFACE_INCLUDE_DIRECTORIES \"${_IMPORT_PREFIX}/include\""));
  EXPECT_THAT(targets, ::testing::Not(HasSubstr("/include/chat")));

  fs::path build = dir.path() / "build";
  Outcome configure =
      RunProgram({CHAT_CMAKE, "-S", std::string(CHAT_SOURCE_DIR) + "/client/examples", "-B", build,
                  "-G", CHAT_GENERATOR, "-DCMAKE_PREFIX_PATH=" + prefix.string(),
                  "-DCMAKE_CXX_COMPILER=" CHAT_CXX_COMPILER},
                 Slow());
  ASSERT_EQ(configure.status, 0) << configure.out << configure.err;
  Outcome compile = RunProgram({CHAT_CMAKE, "--build", build}, Slow());
  ASSERT_EQ(compile.status, 0) << compile.out << compile.err;

  chat::testing::RoomServer server;
  Outcome minimal =
      RunProgram({(build / "minimal").string(), "ann", "127.0.0.1", std::to_string(server.port())});
  EXPECT_EQ(minimal.status, 0) << minimal.err;
  EXPECT_EQ(minimal.out,
            "SYSTEM: User [ann] joined\n"
            "ann: hello from the minimal client\n");
  EXPECT_THAT(server.log_capture().Messages(),
              ::testing::ElementsAre("User [ann] joined. Total clients: 1",
                                     "Message from [ann]: hello from the minimal client",
                                     "User [ann] left. Total clients: 0"));
}

}  // namespace
}  // namespace chat::client
