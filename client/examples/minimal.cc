// A minimal program with the C++ client library: joins the room, says hello, prints the history
// and leaves. Built outside this source tree against the installed library:
//
//   cmake -S client/examples -B build/minimal -DCMAKE_PREFIX_PATH=/usr/local
//   cmake --build build/minimal && build/minimal/minimal ann        (a server on localhost:8080)
//   build/minimal/minimal ann 127.0.0.1 9000                      (or on another address)
#include <chat/client/client.h>  // under include/, found through chat::client

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: minimal USER_ID [HOST [PORT]]\n";
    return 2;
  }
  std::string user = argv[1];
  std::string host = argc > 2 ? argv[2] : "localhost";
  int port = argc > 3 ? std::atoi(argv[3]) : 8080;

  chat::client::Client client;  // runs its own I/O thread; every call below waits for its reply
  if (base::Status s = client.Connect(host, static_cast<uint16_t>(port)); !s.ok()) {
    std::cerr << "connect: " << s.text() << "\n";
    return 1;
  }
  if (auto joined = client.Join(user); !joined.ok()) {
    std::cerr << "join: " << joined.status().text() << "\n";
    return 1;
  }
  if (auto sent = client.SendMessage({user, "hello from the minimal client", {}}); !sent.ok()) {
    std::cerr << "send: " << sent.status().text() << "\n";
    return 1;
  }
  auto history = client.GetHistory();
  if (!history.ok()) {
    std::cerr << "history: " << history.status().text() << "\n";
    return 1;
  }
  for (const chat::Message& m : history.value()) {
    std::cout << m.UserID << ": " << m.Content << "\n";
  }
  client.Leave(user);
  return 0;
}
