#include "chat/server/history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/rpc/header.h"
#include "chat/stream/decoder.h"
#include "chat/stream/encoder.h"
#include "chat/stream/testing/fake_destination.h"
#include "chat/stream/testing/memory_source.h"
#include "chat/stream/type_registry.h"

namespace chat {
namespace {

// A timestamp of the local zone, as the room makes them.
stream::Timestamp At(int64_t unix_seconds, int64_t nanos) {
  return stream::Timestamp::FromUnix(unix_seconds, nanos, stream::Zone::Local());
}

// Messages of every shape that changes the bytes: empty fields, long texts (longer than a
// chunk, so that entries start new chunks), bytes that look like framing.
std::vector<Message> Shapes() {
  std::vector<Message> out = {
      {"ann", "hello", At(1'700'000'000, 5)},
      {"", "no sender", At(1'700'000'001, 0)},
      {"bob", "", At(1'700'000'002, 999'999'999)},
      {"", "", At(1'700'000'003, 1)},
      {"SYSTEM", std::string("\x00\xFF\x80\n", 4), At(1'700'000'004, 7)},
      {"big", std::string(70'000, 'x'), At(1'700'000'005, 8)},
      {"u", std::string(200, 'y'), At(1'700'000'006, 9)},
      {"huge", std::string(3'000'000, 'z'), At(1'700'000'007, 10)},
  };
  for (int i = 0; i < 300; ++i) {
    out.push_back({"u" + std::to_string(i % 7), "m" + std::to_string(i), At(1'700'001'000 + i, i)});
  }
  return out;
}

// Every message the encoder writes for `value`, on a stream of a fresh registry.
template <class T>
std::vector<std::string> Written(const T& value) {
  stream::TypeRegistry registry;
  stream::testing::FakeDestination dest;
  stream::StreamEncoder encoder(&dest, &registry);
  EXPECT_TRUE(encoder.WriteValue(value).ok());
  return dest.Take();
}

TEST(HistoryTest, AReplyIsWrittenByteForByteAsTheListOfItsMessages) {
  History history;
  std::vector<Message> messages = Shapes();
  for (const Message& m : messages) history.Append(m, 1);
  MessageList reply = history.Snapshot();
  EXPECT_EQ(reply.size(), messages.size());
  EXPECT_EQ(reply.ToMessages(), messages);
  EXPECT_EQ(Written(reply), Written(messages));

  // Every prefix that a reader could have taken reads the same way.
  for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{6}, size_t{8}, size_t{100}}) {
    SCOPED_TRACE(n);
    History part;
    std::vector<Message> first(messages.begin(), messages.begin() + n);
    for (const Message& m : first) part.Append(m, 1);
    EXPECT_EQ(Written(part.Snapshot()), Written(first));
  }
}

TEST(HistoryTest, ASnapshotKeepsItsLengthWhileTheHistoryGrows) {
  History history;
  for (int i = 0; i < 3; ++i) history.Append({"a", "m" + std::to_string(i), At(1, i)}, 1);
  MessageList early = history.Snapshot();
  for (int i = 3; i < 5000; ++i) history.Append({"a", "m" + std::to_string(i), At(1, i)}, 1);
  std::vector<Message> got = early.ToMessages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Content, "m2");
  EXPECT_EQ(history.Snapshot().size(), 5000u);
}

TEST(HistoryTest, ARepliesBytesOutliveTheHistoryAndReadAlikeInAnyPieces) {
  std::unique_ptr<stream::EncodedElements> elements;
  std::string want;
  {
    History history;
    for (const Message& m : Shapes()) history.Append(m, 1);
    std::unique_ptr<stream::EncodedElements> whole = history.Snapshot().Elements();
    want.resize(whole->size());
    ASSERT_EQ(whole->Read({reinterpret_cast<uint8_t*>(want.data()), want.size()}), want.size());
    elements = history.Snapshot().Elements();
  }
  std::string bytes(elements->size(), '\0');
  size_t got = 0;
  // Read in pieces of odd sizes, as a writer does when its socket drains.
  for (size_t piece = 1; got < bytes.size(); piece = piece * 3 + 1) {
    size_t n = elements->Read(
        {reinterpret_cast<uint8_t*>(bytes.data()) + got, std::min(piece, bytes.size() - got)});
    ASSERT_GT(n, 0u);
    got += n;
  }
  uint8_t more;
  EXPECT_EQ(elements->Read({&more, 1}), 0u);
  EXPECT_EQ(bytes, want);
}

TEST(HistoryTest, AMessageWhoseTimeHasNoBinaryFormFailsTheRepliesThatHoldIt) {
  History history;
  history.Append({"a", "fine", At(1, 0)}, 1);
  MessageList before = history.Snapshot();
  // An offset between one and two minutes west has no binary form.
  history.Append({"a", "odd", stream::Timestamp::FromUnix(1, 0, stream::Zone::Fixed(-90))}, 1);
  EXPECT_TRUE(before.Elements()->status().ok());
  EXPECT_EQ(history.Snapshot().Elements()->status().text(), stream::kUnexpectedZoneOffset);

  stream::TypeRegistry registry;
  stream::testing::FakeDestination dest;
  stream::StreamEncoder encoder(&dest, &registry);
  EXPECT_EQ(encoder.WriteValue(history.Snapshot()).text(), stream::kUnexpectedZoneOffset);
  std::vector<Message> plain = {
      {"a", "fine", At(1, 0)},
      {"a", "odd", stream::Timestamp::FromUnix(1, 0, stream::Zone::Fixed(-90))}};
  stream::TypeRegistry registry2;
  stream::testing::FakeDestination dest2;
  stream::StreamEncoder encoder2(&dest2, &registry2);
  EXPECT_EQ(encoder2.WriteValue(plain).text(), stream::kUnexpectedZoneOffset);
  EXPECT_EQ(dest.Take(), dest2.Take());  // the same descriptors, and no value message
}

// The messages `written` on one stream, read back as a T and written again.
template <class T>
std::vector<std::string> ReadAndWrittenAgain(const std::vector<std::string>& written) {
  std::vector<uint8_t> bytes;
  for (const std::string& m : written) {
    const std::vector<uint8_t> b = stream::Unhex(m);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  stream::testing::MemorySource source(std::move(bytes));
  stream::StreamDecoder decoder(&source);
  T value{};
  EXPECT_TRUE(stream::testing::RunAwaitable(decoder.ReadValue(&value)).ok());
  return Written(value);
}

// The server's own types read back to what was written: a reply of stored messages (as the list
// a client reads), a message, and the headers.
TEST(HistoryTest, WhatTheServerWritesReadsBackToTheSameBytes) {
  History history;
  for (const Message& m : Shapes()) history.Append(m, 1);
  const std::vector<std::string> reply = Written(history.Snapshot());
  EXPECT_EQ(ReadAndWrittenAgain<std::vector<Message>>(reply), reply);
  const Message message{"ann", "hello", At(1'700'000'000, 5)};
  EXPECT_EQ(ReadAndWrittenAgain<Message>(Written(message)), Written(message));
  const rpc::Request request{"ChatServer.SendMessage", 300};
  EXPECT_EQ(ReadAndWrittenAgain<rpc::Request>(Written(request)), Written(request));
  const rpc::Response response{"ChatServer.Join", 2, "no room"};
  EXPECT_EQ(ReadAndWrittenAgain<rpc::Response>(Written(response)), Written(response));
  EXPECT_EQ(ReadAndWrittenAgain<rpc::EmptyReply>(Written(rpc::EmptyReply{})),
            Written(rpc::EmptyReply{}));
}

}  // namespace
}  // namespace chat
