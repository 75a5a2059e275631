/*
 * Compares the request builders' output byte for byte with fixed examples, and runs canned server
 * bytes through the two response readers. The reader tests go through ReadAll, which plays the
 * part of the socket loop: it feeds a reader in two pieces, keeps what the reader has not used up,
 * and turns each callback into a Seen. Good streams are cut at every position and must give the
 * same answers each time; bad ones must end with ok false.
 */
#include "chat/bench/bench_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chat_bench {
namespace {

// The byte examples of doc/protocol.md, sections 6 and 9.
const char kRequestDescriptor[] =
    "2E 7F 03 01 01 07 52 65 71 75 65 73 74 01 FF 80 00 01 02"
    " 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00";
const char kMessageDescriptors[] =
    "3B FF 81 03 01 01 07 4D 65 73 73 61 67 65 01 FF 82 00 01 03"
    " 01 06 55 73 65 72 49 44 01 0C 00 01 07 43 6F 6E 74 65 6E 74 01 0C 00"
    " 01 09 54 69 6D 65 73 74 61 6D 70 01 FF 84 00 00 00"
    " 10 FF 83 05 01 01 04 54 69 6D 65 01 FF 84 00 00 00";
const char kJoinRequest[] =
    "16 FF 80 01 0F 43 68 61 74 53 65 72 76 65 72 2E 4A 6F 69 6E 01 01 00"
    " 06 0C 00 03 61 6E 6E";
const char kSendRequest[] =  // without the descriptors, which the prologue carries
    "1D FF 80 01 16 43 68 61 74 53 65 72 76 65 72 2E 53 65 6E 64 4D 65 73 73 61 67 65 01 02 00"
    " 0F FF 82 01 03 61 6E 6E 01 05 68 65 6C 6C 6F 00";
const char kGetMessagesRequest[] =
    "1D FF 80 01 16 43 68 61 74 53 65 72 76 65 72 2E 47 65 74 4D 65 73 73 61 67 65 73 01 03 00"
    " 06 0C 00 03 62 6F 62";

const char kResponseDescriptor[] =
    "39 7F 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 80 00 01 03"
    " 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00"
    " 01 05 45 72 72 6F 72 01 0C 00 00 00";
const char kJoinResponse[] =
    "16 FF 80 01 0F 43 68 61 74 53 65 72 76 65 72 2E 4A 6F 69 6E 01 01 00"
    " 0D FF 85 02 01 02 FF 86 00 01 FF 82 00 00"
    " 3B FF 81 03 01 01 07 4D 65 73 73 61 67 65 01 FF 82 00 01 03"
    " 01 06 55 73 65 72 49 44 01 0C 00 01 07 43 6F 6E 74 65 6E 74 01 0C 00"
    " 01 09 54 69 6D 65 73 74 61 6D 70 01 FF 84 00 00 00"
    " 10 FF 83 05 01 01 04 54 69 6D 65 01 FF 84 00 00 00"
    " 31 FF 86 00 01 01 06 53 59 53 54 45 4D"
    " 01 11 55 73 65 72 20 5B 61 6E 6E 5D 20 6A 6F 69 6E 65 64"
    " 01 0F 01 00 00 00 0E DF 19 77 18 0E E6 B2 80 00 3C 00";
const char kSendResponse[] =
    "1D FF 80 01 16 43 68 61 74 53 65 72 76 65 72 2E 53 65 6E 64 4D 65 73 73 61 67 65 01 02 00"
    " 03 02 00 01";
const char kGetMessagesResponse[] =
    "33 FF 80 01 16 43 68 61 74 53 65 72 76 65 72 2E 47 65 74 4D 65 73 73 61 67 65 73 01 03"
    " 01 14 63 6C 69 65 6E 74 20 62 6F 62 20 6E 6F 74 20 66 6F 75 6E 64 00"
    " 0A FF 87 03 01 02 FF 88 00 00 00 03 FF 88 00";

// The comparison is exact, so a builder that encodes the same values in another way fails too.
TEST(RequestBytes, MatchTheProtocolGuide) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  } cases[] = {
      {"prologue", Prologue(), FromHex(std::string(kRequestDescriptor) + kMessageDescriptors)},
      {"join", Join("ann"), FromHex(kJoinRequest)},
      {"send", Send("ann", "hello"), FromHex(kSendRequest)},
      {"poll", Poll("bob"), FromHex(kGetMessagesRequest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Holds its own copy of the error text, so it stays valid after ReadAll erases the bytes already
// used. The defaulted comparison lets whole vectors be checked with one EXPECT_EQ.
struct Seen {
  std::string error;
  uint64_t list_length;
  bool operator==(const Seen&) const = default;
};

// Feeds `bytes` in two pieces split at `split`, as a socket might deliver them.
template <class Reader = ResponseReader>
std::vector<Seen> ReadAll(const Bytes& bytes, size_t split, bool* ok) {
  Reader reader;
  std::vector<Seen> seen;
  std::string pending;
  *ok = true;
  // A split of 0 makes the first piece empty and a split of bytes.size() the second, so Feed also
  // gets calls with nothing new and must not take that for an error.
  for (const Bytes& piece : {bytes.substr(0, split), bytes.substr(split)}) {
    pending += piece;
    // Feed returns how many bytes it used up, or a negative number when it refuses them. The rest
    // stays at the front of pending: with "+PONG" cut after 3 bytes, a reader that uses none of
    // "+PO" is offered the line from its start next time.
    ptrdiff_t used = reader.Feed(reinterpret_cast<const uint8_t*>(pending.data()), pending.size(),
                                 [&](const ResponseReader::Answer& a) {
                                   seen.push_back({std::string(a.error), a.list_length});
                                 });
    if (used < 0) {
      *ok = false;
      return seen;
    }
    pending.erase(0, static_cast<size_t>(used));
  }
  // Bytes still unused at the end mean that a reply was left incomplete, which counts as failure
  // just like a refusal.
  if (!pending.empty()) *ok = false;
  return seen;
}

TEST(ResponseReader, CountsEachResponseWhereverTheBytesSplit) {
  const Bytes stream = FromHex(std::string(kResponseDescriptor) + kJoinResponse + kSendResponse +
                               kGetMessagesResponse);
  // The join's list of one message, the boolean true, the error with its empty record.
  const std::vector<Seen> want = {{"", 1}, {"", 1}, {"client bob not found", 0}};
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    bool ok;
    EXPECT_EQ(ReadAll(stream, split, &ok), want);
    EXPECT_TRUE(ok);
  }
}

TEST(ResponseReader, RefusesBytesItCannotFollow) {
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"length announcing more than eight bytes", "80 00"},
      {"header before the Response descriptor", kSendResponse},
      {"header value of another type", std::string(kResponseDescriptor) + "03 FF 82 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok;
    ReadAll(FromHex(c.hex), 0, &ok);
    EXPECT_FALSE(ok);
  }
}

// Each $ count is the byte length of the string after it, so mylist has $6, 99 has $2, and an
// empty value has $0 followed by a bare CR LF. LRANGE includes both ends, so 0 to 99 asks for up
// to 100 elements.
TEST(PeerRequestBytes, AreInlineOrArraysOfBulkStrings) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  } cases[] = {
      {"ping", PeerPing(), "PING\r\n"},
      {"lpush", PeerLpush("xxx"), "*3\r\n$5\r\nLPUSH\r\n$6\r\nmylist\r\n$3\r\nxxx\r\n"},
      {"lpush of nothing", PeerLpush(""), "*3\r\n$5\r\nLPUSH\r\n$6\r\nmylist\r\n$0\r\n\r\n"},
      {"lrange", PeerLrange100(), "*4\r\n$6\r\nLRANGE\r\n$6\r\nmylist\r\n$1\r\n0\r\n$2\r\n99\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(PeerReader, CountsEachReplyWhereverTheBytesSplit) {
  // A status, an integer, an error, an array of two bulk strings (one holding CR LF), an
  // empty array, a missing bulk string and a nested array.
  const Bytes stream =
      "+PONG\r\n:7\r\n-ERR wrong type\r\n*2\r\n$3\r\nxxx\r\n$4\r\na\r\nb\r\n*0\r\n$-1\r\n"
      "*2\r\n*1\r\n:1\r\n-ERR inner\r\n";
  // An array reports only its outermost count: the last reply gives 2 although its first element
  // is itself an array, and the error inside it is not the reply's error. The string holding CR LF
  // is 4 bytes long and must be taken by length, not by looking for a line end.
  const std::vector<Seen> want = {{"", 0}, {"", 0}, {"ERR wrong type", 0}, {"", 2}, {"", 0},
                                  {"", 0}, {"", 2}};
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    bool ok;
    EXPECT_EQ(ReadAll<PeerReader>(stream, split, &ok), want);
    EXPECT_TRUE(ok);
  }
}

// Of the negative lengths only -1 has a meaning, the missing string. The bulk string case
// announces one byte, so its b stands where the CR is due.
TEST(PeerReader, RefusesBytesThatAreNoReply) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"unknown kind", "?x\r\n"},
      {"CR without LF", "+OK\rX"},
      {"negative length other than -1", "$-2\r\n"},
      {"bulk string longer than said", "$1\r\nab\r\n"},
      {"count that is no number", "*x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok;
    ReadAll<PeerReader>(c.bytes, 0, &ok);
    EXPECT_FALSE(ok);
  }
}

}  // namespace
}  // namespace chat_bench
