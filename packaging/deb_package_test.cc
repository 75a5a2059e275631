// The Debian package of this build, made with cpack and unpacked with dpkg-deb: its contents,
// its control fields, its systemd unit, and its chat-server started from the unpacked tree. The
// server takes the fixed port 8080, so the test first checks that the port is free.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/testing/run_program.h"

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
    }
    if (deb_ == nullptr) return;
    Outcome unpack = RunProgram({"dpkg-deb", "-x", *deb_, *dir_ / "root"});
    *log_ += unpack.out + unpack.err;
    unpacked_ = unpack.status == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (dir_ != nullptr) fs::remove_all(*dir_, ignored);
    delete dir_;
    delete deb_;
    delete log_;
    dir_ = deb_ = nullptr;
    log_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(unpacked_) << "cpack or dpkg-deb failed:\n" << (log_ ? *log_ : "");
  }

  static fs::path Root() { return *dir_ / "root"; }
  static fs::path Unit() { return Root() / "usr/lib/systemd/system/chat-server.service"; }

  static inline fs::path* dir_ = nullptr;
  static inline fs::path* deb_ = nullptr;
  static inline std::string* log_ = nullptr;
  static inline bool unpacked_ = false;
};

TEST_F(DebPackageTest, HoldsTheProgramsTheUnitAndTheReadme) {
  std::vector<std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(Root())) {
    if (!e.is_directory()) files.push_back(fs::relative(e.path(), Root()).string());
  }
  std::vector<std::string> expected = {
      "usr/bin/chat-client",
      "usr/bin/chat-server",
      "usr/lib/systemd/system/chat-server.service",
      "usr/share/doc/chat-room/README.md",
      "usr/share/doc/chat-room/protocol.md",
  };
  if (CHAT_HAVE_BENCH) expected.push_back("usr/bin/chat-bench");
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
           "LimitNOFILE=65536",
           "WantedBy=multi-user.target",
       }) {
    EXPECT_THAT(unit, HasSubstr(std::string("\n") + line + "\n"));
  }
}

TEST_F(DebPackageTest, UnitPassesSystemdVerify) {
  if (RunProgram({"systemd-analyze", "--version"}).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed: the unit file is not verified";
  }
  // verify also checks that the program exists: point it at the unpacked one.
  std::string unit = ReadFile(Unit());
  std::string exec = "ExecStart=/usr/bin/chat-server";
  size_t at = unit.find(exec);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, exec.size(), "ExecStart=" + (Root() / "usr/bin/chat-server").string());
  fs::path copy = *dir_ / "chat-server.service";
  std::ofstream(copy) << unit;
  Outcome verify = RunProgram({"systemd-analyze", "verify", copy});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_THAT(verify.err, ::testing::Not(HasSubstr("chat-server.service"))) << verify.err;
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

}  // namespace
}  // namespace chat::client
