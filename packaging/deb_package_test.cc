// The Debian package of this build, made with cpack and unpacked with dpkg-deb: its contents,
// its control fields, what lintian says of it, its systemd unit, its programs' --version and
// --help and their manual pages, and its chat-server started from the unpacked tree. The server
// takes the fixed port 8080, so the test first checks that the port is free.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat/client/client.h"
#include "chat/client/testing/run_program.h"

namespace chat::client {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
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

// Empty when port 8080 can be bound on the wildcard address, as the server binds it; otherwise
// why not.
std::string Port8080Busy() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  int off = 0, on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // As the server does: connections of earlier runs that linger in TIME_WAIT do not count.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(8080);
  addr.sin6_addr = in6addr_any;
  std::string busy;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    busy = std::string("port 8080 is not free (") + std::strerror(errno) +
           "): stop what holds it and run the test again";
  }
  ::close(fd);
  return busy;
}

// A loopback port free a moment ago (the packaged gateway is given it on its command line).
uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// One HTTP/1.0 GET of `target` from 127.0.0.1:`port`, the whole answer; empty when nothing
// answers.
std::string HttpGet(uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The options a text names: every word that starts with one or two dashes and a letter.
std::set<std::string> OptionsIn(const std::string& text) {
  static const std::regex option(R"((^|[\s\[(|,])(--?[A-Za-z][A-Za-z0-9-]*))");
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
    found.insert((*it)[2]);
  }
  return found;
}

// The options a rendered manual page describes: those on the item lines of its OPTIONS section.
std::set<std::string> OptionsOfPage(const std::string& page) {
  std::istringstream lines(page);
  std::string line;
  bool in_options = false;
  std::string items;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ') {
      in_options = line == "OPTIONS";  // a section's heading
    } else if (in_options && line.starts_with("       -")) {
      items += line + "\n";
    }
  }
  return OptionsIn(items);
}

std::string Join(const std::set<std::string>& options) {
  std::string text;
  for (const std::string& option : options) text += (text.empty() ? "" : ", ") + option;
  return text;
}

// Builds the package once for all tests and unpacks it; removes it all at the end.
class DebPackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "chat-deb-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = new fs::path(pattern);
    RunOptions slow;
    slow.patience = std::chrono::seconds(600);
    Outcome pack = RunProgram({CHAT_CPACK, "-G", "DEB", "--config",
                               std::string(CHAT_BINARY_DIR) + "/CPackConfig.cmake", "-B", *dir_},
                              slow);
    log_ = new std::string(pack.out + pack.err);
    if (pack.status != 0) return;
    for (const fs::directory_entry& e : fs::directory_iterator(*dir_)) {
      std::string name = e.path().filename();
      if (name.starts_with("chat-room_") && name.ends_with(".deb")) deb_ = new fs::path(e.path());
      if (name.starts_with("chat-room-dev_") && name.ends_with(".deb")) {
        dev_deb_ = new fs::path(e.path());
      }
    }
    if (deb_ == nullptr || dev_deb_ == nullptr) return;
    Outcome unpack = RunProgram({"dpkg-deb", "-x", *deb_, *dir_ / "root"});
    Outcome unpack_dev = RunProgram({"dpkg-deb", "-x", *dev_deb_, *dir_ / "dev"});
    *log_ += unpack.out + unpack.err + unpack_dev.out + unpack_dev.err;
    unpacked_ = unpack.status == 0 && unpack_dev.status == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (dir_ != nullptr) fs::remove_all(*dir_, ignored);
    delete dir_;
    delete deb_;
    delete dev_deb_;
    delete log_;
    dir_ = deb_ = dev_deb_ = nullptr;
    log_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(unpacked_) << "cpack or dpkg-deb failed:\n" << (log_ ? *log_ : "");
  }

  static fs::path Root() { return *dir_ / "root"; }
  static fs::path Unit() { return Root() / "usr/lib/systemd/system/chat-server.service"; }

  static inline fs::path* dir_ = nullptr;
  static inline fs::path* deb_ = nullptr;
  static inline fs::path* dev_deb_ = nullptr;
  static inline std::string* log_ = nullptr;
  static inline bool unpacked_ = false;
};

TEST_F(DebPackageTest, HoldsTheProgramsTheUnitAndTheReadme) {
  std::vector<std::string> files;
  std::vector<std::string> page;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(Root())) {
    if (e.is_directory()) continue;
    std::string file = fs::relative(e.path(), Root()).string();
    // The page's bundle may hold more than its three files.
    if (file.starts_with("usr/share/chat-room/www/")) {
      page.push_back(file);
    } else {
      files.push_back(file);
    }
  }
  if (CHAT_HAVE_PAGE) {
    for (const char* file : {"index.html", "app.js", "style.css"}) {
      EXPECT_THAT(page, ::testing::Contains(std::string("usr/share/chat-room/www/") + file));
    }
  }
  std::vector<std::string> expected = {
      "usr/bin/chat-client",
      "usr/bin/chat-server",
      "usr/lib/systemd/system/chat-server.service",
      "usr/share/doc/chat-room/README.md",
      "usr/share/doc/chat-room/protocol.md",
      "usr/share/doc/chat-room/copyright",
      "usr/share/doc/chat-room/changelog.gz",
      "usr/share/man/man1/chat-client.1.gz",
      "usr/share/man/man8/chat-server.8.gz",
  };
  if (CHAT_HAVE_BENCH) {
    expected.push_back("usr/bin/chat-bench");
    expected.push_back("usr/share/man/man1/chat-bench.1.gz");
  }
  if (CHAT_HAVE_WEB) {
    expected.push_back("usr/bin/chat-web");
    expected.push_back("usr/lib/systemd/system/chat-web.service");
    expected.push_back("usr/share/man/man8/chat-web.8.gz");
  }
  EXPECT_THAT(files, ::testing::UnorderedElementsAreArray(expected));
  for (const char* program : {"chat-client", "chat-server"}) {
    EXPECT_EQ(::access((Root() / "usr/bin" / program).c_str(), X_OK), 0) << program;
  }

  Outcome fields = RunProgram({"dpkg-deb", "-f", *deb_, "Package", "Depends"});
  ASSERT_EQ(fields.status, 0) << fields.err;
  EXPECT_THAT(fields.out, HasSubstr("Package: chat-room\n"));
  // The console client's line editor, found by the shared-library scan.
  EXPECT_THAT(fields.out, ContainsRegex("Depends: .*libedit2"));
}

// The development package: what a client program needs and no more, its headers under
// /usr/include/chat, to be included as <chat/client/client.h>.
TEST_F(DebPackageTest, DevPackageHoldsWhatAClientProgramNeeds) {
  fs::path root = *dir_ / "dev";
  std::vector<std::string> headers;
  std::vector<std::string> libraries;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) continue;
    std::string file = fs::relative(e.path(), root).string();
    if (file.starts_with("usr/include/")) headers.push_back(file);
    if (file.ends_with(".a")) libraries.push_back(e.path().filename().string());
  }
  EXPECT_THAT(headers, ::testing::Contains("usr/include/chat/client/client.h"));
  EXPECT_THAT(headers, ::testing::Each(::testing::StartsWith("usr/include/chat/")));
  EXPECT_THAT(headers, ::testing::Each(::testing::Not(::testing::AnyOf(
                           HasSubstr("/server/"), HasSubstr("/testing/"), HasSubstr("_test")))));
  EXPECT_THAT(libraries, ::testing::Contains("libclient.a"));
  EXPECT_THAT(libraries, ::testing::Not(::testing::Contains("libserver.a")));
}

// Debian's own checker, at its default level: no error and no warning on either package.
TEST_F(DebPackageTest, LintianFindsNothing) {
  ASSERT_EQ(RunProgram({"lintian", "--version"}).status, 0)
      << "lintian is not installed: scripts/setup.sh --test installs it";
  RunOptions slow;
  slow.patience = std::chrono::seconds(600);
  // What lintian said of each package, kept for the test script to print into its log.
  std::ofstream report(fs::path(CHAT_BINARY_DIR) / "packaging" / "lintian-report.txt");
  for (const fs::path* deb : {deb_, dev_deb_}) {
    Outcome lintian = RunProgram({"lintian", "--fail-on", "error,warning", *deb}, slow);
    EXPECT_EQ(lintian.status, 0) << deb->filename() << ":\n" << lintian.out << lintian.err;
    EXPECT_EQ(lintian.out, "") << deb->filename();
    report << "lintian --fail-on error,warning " << deb->filename().string() << ": exit "
           << lintian.status << ", "
           << (lintian.out.empty() ? std::string("no tags\n") : "tags:\n" + lintian.out);
  }
}

// Each program but the server (which takes no command line) says its name and the package's
// version, and its usage, on standard output, and exits 0.
TEST_F(DebPackageTest, ProgramsPrintTheirVersionAndHelp) {
  Outcome version = RunProgram({"dpkg-deb", "-f", *deb_, "Version"});
  ASSERT_EQ(version.status, 0) << version.err;
  std::vector<std::string> programs = {"chat-client"};
  if (CHAT_HAVE_WEB) programs.push_back("chat-web");
  if (CHAT_HAVE_BENCH) programs.push_back("chat-bench");
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    std::string path = (Root() / "usr/bin" / program).string();
    Outcome v = RunProgram({path, "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, program + " " + version.out);
    EXPECT_EQ(v.err, "");
    Outcome help = RunProgram({path, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, ::testing::StartsWith("usage: " + program + " "));
    EXPECT_THAT(help.out, HasSubstr("--version"));
    EXPECT_EQ(help.err, "");
  }
}

// Each program's manual page, found by name as `man` finds it once the package is installed,
// describes exactly the options its --help lists; the server's page says it has none.
TEST_F(DebPackageTest, ManualPagesDescribeTheOptionsOfHelp) {
  struct Page {
    std::string program, section;
  };
  std::vector<Page> pages = {{"chat-server", "8"}, {"chat-client", "1"}};
  if (CHAT_HAVE_WEB) pages.push_back({"chat-web", "8"});
  if (CHAT_HAVE_BENCH) pages.push_back({"chat-bench", "1"});
  for (const Page& p : pages) {
    SCOPED_TRACE(p.program);
    std::string name = p.program + "(" + p.section + ")";
    std::string source = "doc/" + p.program + "." + p.section + ".scd";
    Outcome where = RunProgram({"man", "-M", (Root() / "usr/share/man").string(), "-w", p.program});
    EXPECT_EQ(where.out, (Root() / "usr/share/man" / ("man" + p.section) /
                          (p.program + "." + p.section + ".gz"))
                                 .string() +
                             "\n")
        << where.err;
    // Wide, and plain ASCII, so that no option is broken over two lines or its dashes changed.
    Outcome page = RunProgram({"env", "MANWIDTH=200", "LC_ALL=C", "man", "-M",
                               (Root() / "usr/share/man").string(), p.section, p.program});
    ASSERT_EQ(page.status, 0) << page.err;
    ASSERT_THAT(page.out, HasSubstr("\nOPTIONS\n")) << name << " has no OPTIONS section";
    std::set<std::string> described = OptionsOfPage(page.out);
    std::set<std::string> listed;
    if (p.program == "chat-server") {
      EXPECT_THAT(page.out, HasSubstr("chat-server has no options."));
    } else {
      Outcome help = RunProgram({(Root() / "usr/bin" / p.program).string(), "--help"});
      listed = OptionsIn(help.out);
    }
    std::set<std::string> missing, extra;
    std::set_difference(listed.begin(), listed.end(), described.begin(), described.end(),
                        std::inserter(missing, missing.end()));
    std::set_difference(described.begin(), described.end(), listed.begin(), listed.end(),
                        std::inserter(extra, extra.end()));
    EXPECT_TRUE(missing.empty()) << "the manual page " << name << " does not describe "
                                 << Join(missing) << ", which `" << p.program
                                 << " --help` lists: add it to the OPTIONS of " << source;
    EXPECT_TRUE(extra.empty()) << "the manual page " << name << " describes " << Join(extra)
                               << ", which `" << p.program << " --help` does not list (" << source
                               << ")";
  }
}

TEST_F(DebPackageTest, UnitRunsTheServerConfined) {
  std::string unit = ReadFile(Unit());
  for (const char* line : {
           "ExecStart=/usr/bin/chat-server",
           "Restart=on-failure",
           "DynamicUser=yes",
           "NoNewPrivileges=yes",
           "ProtectSystem=strict",
           "ProtectHome=yes",
           "RestrictAddressFamilies=AF_INET AF_INET6",
           "SystemCallFilter=@system-service",
           "SystemCallFilter=~@privileged @resources",
           "PrivateUsers=yes",
           "ProcSubset=pid",
           "LimitNOFILE=65536",
           "WantedBy=multi-user.target",
       }) {
    EXPECT_THAT(unit, HasSubstr(std::string("\n") + line + "\n"));
  }
}

TEST_F(DebPackageTest, WebUnitRunsTheGatewayConfined) {
  if (!CHAT_HAVE_WEB) GTEST_SKIP() << "chat-web is not built";
  std::string unit = ReadFile(Root() / "usr/lib/systemd/system/chat-web.service");
  for (const char* line : {
           "ExecStart=/usr/bin/chat-web --web-root /usr/share/chat-room/www",
           "Restart=on-failure",
           "DynamicUser=yes",
           "NoNewPrivileges=yes",
           "ProtectSystem=strict",
           "ProtectHome=yes",
           "PrivateDevices=yes",
           "LimitNOFILE=65536",
           "WantedBy=multi-user.target",
       }) {
    EXPECT_THAT(unit, HasSubstr(std::string("\n") + line + "\n"));
  }
}

TEST_F(DebPackageTest, UnitsPassSystemdVerify) {
  if (RunProgram({"systemd-analyze", "--version"}).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed: the unit file is not verified";
  }
  std::vector<std::string> programs = {"chat-server"};
  if (CHAT_HAVE_WEB) programs.push_back("chat-web");
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    // verify also checks that the program exists: point it at the unpacked one.
    std::string unit = ReadFile(Root() / ("usr/lib/systemd/system/" + program + ".service"));
    std::string exec = "ExecStart=/usr/bin/" + program;
    size_t at = unit.find(exec);
    ASSERT_NE(at, std::string::npos);
    unit.replace(at, exec.size(), "ExecStart=" + (Root() / "usr/bin" / program).string());
    fs::path copy = *dir_ / (program + ".service");
    std::ofstream(copy) << unit;
    Outcome verify = RunProgram({"systemd-analyze", "verify", copy});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_THAT(verify.err, ::testing::Not(HasSubstr(program + ".service"))) << verify.err;
    // The exposure systemd rates each unit, in tenths: 1.1 now, so that a setting dropped or
    // loosened shows here.
    Outcome security = RunProgram(
        {"systemd-analyze", "security", "--offline=true", "--threshold=11", copy.string()});
    EXPECT_EQ(security.status, 0) << security.out << security.err;
  }
}

TEST_F(DebPackageTest, PackagedServerServesOnPort8080) {
  std::string busy = Port8080Busy();
  ASSERT_EQ(busy, "");
  RunOptions options;
  bool joined = false;
  options.while_running = [&](int pid) {
    // A client connects once: a fresh one for each try until the server listens.
    auto ann = std::make_unique<Client>();
    for (int i = 0; i < 600 && !ann->Connect("127.0.0.1", 8080).ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ann = std::make_unique<Client>();
    }
    joined = ann->Join("ann").ok();
    ::kill(pid, SIGTERM);
  };
  Outcome server = RunProgram({(Root() / "usr/bin/chat-server").string()}, options);
  EXPECT_TRUE(joined) << server.err;
  EXPECT_THAT(server.err, ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} "
                                        "Chat server started on :8080\n"));
  EXPECT_THAT(server.err, HasSubstr(" User [ann] joined. Total clients: 1\n"));
}

TEST_F(DebPackageTest, PackagedGatewayServesThePackagedPage) {
  if (!CHAT_HAVE_WEB) GTEST_SKIP() << "chat-web is not built";
  // Without node and the page's packages the gateway is built but the page is not.
  if (!CHAT_HAVE_PAGE) GTEST_SKIP() << "the page is not built";
  uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  std::string index;
  RunOptions options;
  options.while_running = [&](int pid) {
    for (int i = 0; i < 600 && index.empty(); ++i) {
      index = HttpGet(port, "/");
      if (index.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGTERM);
  };
  // No --web-root: the page is found from where the program is.
  Outcome gateway = RunProgram({(Root() / "usr/bin/chat-web").string(), "--listen",
                                "127.0.0.1:" + std::to_string(port), "--server", "127.0.0.1:1"},
                               options);
  EXPECT_EQ(gateway.status, 0) << gateway.err;
  EXPECT_THAT(gateway.err, ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} "
                                         "Web gateway started on 127.0.0.1:" +
                                         std::to_string(port) + "\n"));
  if (CHAT_HAVE_PAGE) {
    EXPECT_THAT(index, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(index, HasSubstr("\r\nContent-Type: text/html; charset=utf-8\r\n"));
    EXPECT_THAT(index,
                ::testing::EndsWith(ReadFile(Root() / "usr/share/chat-room/www/index.html")));
  } else {
    EXPECT_THAT(index, ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
  }
}

}  // namespace
}  // namespace chat::client
