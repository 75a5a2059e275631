/*
 * Builds the bytes the benchmark client sends and those its fake server answers with. A call is
 * two length-prefixed messages, header then argument, each put together in a scratch buffer
 * because its length goes in front. Prologue must go first on a connection, as it describes the
 * struct ids the calls use; the peer's text requests need no such start.
 */
#include "chat/bench/bench_protocol.h"

namespace chat_bench {
namespace {

// Below 128 the value is its own single byte. From there on, a byte of 256 - n comes first, then
// the n significant bytes, highest first: 300 (0x012C) becomes FE 01 2C.
void PutUnsigned(Bytes* out, uint64_t v) {
  if (v < 0x80) {
    out->push_back(static_cast<char>(v));
    return;
  }
  int n = 0;
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  out->push_back(static_cast<char>(256 - n));
  for (int i = n - 1; i >= 0; --i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// The lowest bit carries the sign: v >= 0 is 2v, v < 0 is 2(-v-1)+1.
void PutSigned(Bytes* out, int64_t v) {
  // Adding one before negating keeps the lowest int64_t from overflowing. Id 65 goes out as 130,
  // the bytes FF 82.
  PutUnsigned(out, v >= 0 ? uint64_t(v) << 1 : (uint64_t(-(v + 1)) << 1) | 1);
}

void PutText(Bytes* out, std::string_view s) {
  PutUnsigned(out, s.size());
  out->append(s);
}

void PutMessage(Bytes* out, const Bytes& payload) {
  PutUnsigned(out, payload.size());
  out->append(payload);
}

void PutHeader(Bytes* out, std::string_view method, uint64_t seq) {
  Bytes p;
  PutSigned(&p, 64);
  // Each field follows its distance from the last one written, counted from -1, and a 0 ends the
  // struct.
  p.push_back(1);
  PutText(&p, method);
  if (seq != 0) {
    p.push_back(1);
    PutUnsigned(&p, seq);
  }
  p.push_back(0);
  PutMessage(out, p);
}

Bytes TextCall(std::string_view method, uint64_t seq, std::string_view arg) {
  Bytes out;
  PutHeader(&out, method, seq);
  Bytes p;
  PutSigned(&p, 6);
  // A value that is not a struct has a zero byte here, where a struct has its first field step.
  p.push_back(0);
  PutText(&p, arg);
  PutMessage(&out, p);
  return out;
}

Bytes SendCall(uint64_t seq, std::string_view user, std::string_view content) {
  Bytes out;
  PutHeader(&out, "ChatServer.SendMessage", seq);
  Bytes p;
  PutSigned(&p, 65);
  if (!user.empty()) {
    p.push_back(1);
    PutText(&p, user);
  }
  if (!content.empty()) {
    // Without a user the step runs from -1 straight to field 1, hence 2; after a user it is 1.
    p.push_back(user.empty() ? 2 : 1);
    PutText(&p, content);
  }
  p.push_back(0);
  PutMessage(&out, p);
  return out;
}

}  // namespace

Bytes FromHex(std::string_view hex) {
  Bytes out;
  int nibble = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // A skipped character leaves a pending half in place, so "1 6" still gives 0x16; an odd last
    // digit is dropped.
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<char>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// The descriptors of Request (64), Message (65) and the timestamp type (66), sent once at the
// start of each connection.
const Bytes& Prologue() {
  static const Bytes bytes = FromHex(
      "2E 7F 03 01 01 07 52 65 71 75 65 73 74 01 FF 80 00 01 02"
      " 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00"
      " 3B FF 81 03 01 01 07 4D 65 73 73 61 67 65 01 FF 82 00 01 03"
      " 01 06 55 73 65 72 49 44 01 0C 00 01 07 43 6F 6E 74 65 6E 74 01 0C 00"
      " 01 09 54 69 6D 65 73 74 61 6D 70 01 FF 84 00 00 00"
      " 10 FF 83 05 01 01 04 54 69 6D 65 01 FF 84 00 00 00");
  return bytes;
}

Bytes Join(std::string_view id) { return TextCall("ChatServer.Join", 1, id); }
Bytes Send(std::string_view id, std::string_view content) { return SendCall(2, id, content); }
Bytes Poll(std::string_view id) { return TextCall("ChatServer.GetMessages", 3, id); }
Bytes Leave(std::string_view id) { return TextCall("ChatServer.Leave", 4, id); }
Bytes History() { return TextCall("ChatServer.GetHistory", 5, ""); }

const Bytes& FakeResponseDescriptor() {
  static const Bytes bytes = FromHex(
      "39 7F 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 80 00 01 03"
      " 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00"
      " 01 05 45 72 72 6F 72 01 0C 00 00 00");
  return bytes;
}

const Bytes& FakeAnswer() {
  static const Bytes bytes = FromHex(
      "1D FF 80 01 16 43 68 61 74 53 65 72 76 65 72 2E 53 65 6E 64 4D 65 73 73 61 67 65 01 02 00"
      " 03 02 00 01");
  return bytes;
}

Bytes PeerPing() { return "PING\r\n"; }

Bytes PeerCommand(const std::vector<std::string_view>& words) {
  Bytes b = "*" + std::to_string(words.size()) + "\r\n";
  for (std::string_view w : words) {
    b += "$" + std::to_string(w.size()) + "\r\n";
    b += w;
    b += "\r\n";
  }
  return b;
}

Bytes PeerLpush(std::string_view value) { return PeerCommand({"LPUSH", kPeerList, value}); }
// Both ends are inclusive, so this asks for up to 100 elements.
Bytes PeerLrange100() { return PeerCommand({"LRANGE", kPeerList, "0", "99"}); }

}  // namespace chat_bench
