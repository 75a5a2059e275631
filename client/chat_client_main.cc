// chat-client: a console chat client. Joins the room as the user id given on the command line,
// prints the history, sends each line of standard input as a message, prints what others send
// (collected about once a second) and leaves at the end of input.
//
//   chat-client [--host HOST] [--port PORT] USER_ID      (defaults: localhost, 8080)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/client.h"

namespace {

constexpr std::chrono::seconds kPollInterval{1};

std::mutex output_mu;

void Print(const chat::Message& m) {
  std::time_t t = static_cast<std::time_t>(m.Timestamp.UnixSeconds());
  std::tm local{};
  localtime_r(&t, &local);
  char when[16];
  std::strftime(when, sizeof when, "%H:%M:%S", &local);
  std::lock_guard lock(output_mu);
  std::cout << when << " " << m.UserID << ": " << m.Content << "\n" << std::flush;
}

void PrintError(std::string_view what, const stream::Status& s) {
  std::lock_guard lock(output_mu);
  std::cerr << "chat-client: " << what << ": " << s.text() << "\n";
}

int Usage() {
  std::cerr << "usage: chat-client [--host HOST] [--port PORT] USER_ID\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "localhost";
  int port = 8080;
  std::string user;
  bool have_user = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--host" || arg == "--port") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--host") {
        host = value;
      } else {
        try {
          port = std::stoi(value);
        } catch (...) {
          return Usage();
        }
        if (port <= 0 || port > 65535) return Usage();
      }
    } else if (!have_user && !arg.starts_with("--")) {
      user = std::string(arg);
      have_user = true;
    } else {
      return Usage();
    }
  }
  if (!have_user) return Usage();

  chat::client::Client client;
  if (stream::Status s = client.Connect(host, static_cast<uint16_t>(port)); !s.ok()) {
    PrintError("connect", s);
    return 1;
  }
  auto history = client.Join(user);
  if (!history.ok()) {
    PrintError("join", history.status());
    return 1;
  }
  for (const chat::Message& m : history.value()) Print(m);

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread poller([&] {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, kPollInterval, [&] { return done; })) {
      lock.unlock();
      auto r = client.GetMessages(user);
      if (r.ok()) {
        for (const chat::Message& m : r.value()) Print(m);
      } else {
        PrintError("poll", r.status());
      }
      lock.lock();
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    auto r = client.SendMessage(chat::Message{user, line, {}});
    if (!r.ok()) PrintError("send", r.status());
  }

  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  poller.join();
  // What arrived since the last poll is shown before leaving.
  if (auto r = client.GetMessages(user); r.ok()) {
    for (const chat::Message& m : r.value()) Print(m);
  }
  if (auto r = client.Leave(user); !r.ok()) {
    PrintError("leave", r.status());
    return 1;
  }
  return 0;
}
