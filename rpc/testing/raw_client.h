// RawClient: a blocking loopback TCP client that sends and receives bytes as they are, for tests
// that pin the wire form or send what no well-behaved client would. Every read gives up after
// a generous time, so that a fault fails the test instead of hanging it.
//
// RequestBytes: a client's outgoing stream built with the real StreamEncoder, one request
// (header and argument) at a time, with the descriptors the stream needs in front.
#ifndef RPC_TESTING_RAW_CLIENT_H_
#define RPC_TESTING_RAW_CLIENT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "chat/base/status.h"
#include "chat/rpc/header.h"
#include "chat/stream/encoder.h"

namespace rpc::testing {

using Bytes = std::vector<uint8_t>;

// "16 FF 80" -> {0x16, 0xFF, 0x80}; and back.
Bytes FromHex(const std::string& hex);
std::string ToHex(std::span<const uint8_t> bytes);

class RawClient {
 public:
  // Connects to `port` on 127.0.0.1, or on `address`.
  explicit RawClient(uint16_t port, const std::string& address = "127.0.0.1");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }
  // False when the peer has ended or reset the connection.
  bool Send(std::span<const uint8_t> bytes);
  void ShutdownSend();
  // Exactly `n` bytes, or fewer when the stream ends or the time runs out first.
  Bytes Read(size_t n);
  // Everything until the server closes the connection (or the time runs out; then `*closed`
  // is false).
  Bytes ReadToEnd(bool* closed = nullptr);

 private:
  int fd_ = -1;
};

// Connects to `port`, sends `requests`, ends the sending side and gives back everything until
// the server closes the connection; a test failure when the send fails or it never closes.
Bytes SendAndReadToEnd(uint16_t port, std::span<const uint8_t> requests);

class RequestBytes {
 public:
  RequestBytes();
  ~RequestBytes();

  // Appends a request: the Request header and then `arg`.
  template <class Arg>
  RequestBytes& Add(std::string service_method, uint64_t seq, const Arg& arg) {
    Request header{std::move(service_method), seq};
    Write(&header, Request::StreamType());
    Write(&arg, stream::TypeOf<Arg>());
    return *this;
  }
  // Appends any one value, with its descriptors.
  template <class T>
  RequestBytes& Value(const T& value) {
    Write(&value, stream::TypeOf<T>());
    return *this;
  }
  // Takes the bytes built so far; the stream goes on (its descriptors stay sent).
  Bytes Take();

 private:
  void Write(const void* value, const stream::TypeInfo& type);

  class Sink;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<stream::StreamEncoder> encoder_;
};

}  // namespace rpc::testing

#endif  // RPC_TESTING_RAW_CLIENT_H_
