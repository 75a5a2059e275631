// The wire bytes of chat-bench (doc/protocol.md): each request made once, as bytes, and a reader
// that follows the server's responses just far enough to count them and to see their Error.
//
// Example:
//   std::string bytes = Prologue() + Join("ann") + Poll("ann");   // once per connection
//   ResponseReader reader;
//   ptrdiff_t used = reader.Feed(data, n, [&](const ResponseReader::Answer& a) { ... });
#ifndef BENCH_BENCH_PROTOCOL_H_
#define BENCH_BENCH_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chat_bench {

using Bytes = std::string;

// "16 FF 80" -> the three bytes (upper-case hex digits; anything else is skipped).
Bytes FromHex(std::string_view hex);

// The descriptors of the client's Request (id 64), Message (65) and timestamp type (66): the
// first bytes of every connection.
const Bytes& Prologue();

// One call each: the Request header and the argument. Seq is 1 for Join, 2 for SendMessage,
// 3 for GetMessages, 4 for Leave and 5 for GetHistory.
Bytes Join(std::string_view id);
Bytes Send(std::string_view id, std::string_view content);
Bytes Poll(std::string_view id);
Bytes Leave(std::string_view id);
Bytes History();

// The fake server's answers: the Response descriptor (once per connection) and a response to
// SendMessage (header and the boolean true).
const Bytes& FakeResponseDescriptor();
const Bytes& FakeAnswer();

// ---------------------------------------------------------------------------------------------
// Response reading: message framing, the server's Response descriptor (to find its Error field)
// and each header's Error. Everything else is skipped by its length.

inline bool GetUnsigned(const uint8_t** p, const uint8_t* end, uint64_t* v) {
  if (*p >= end) return false;
  uint8_t b = *(*p)++;
  if (b < 0x80) {
    *v = b;
    return true;
  }
  if (b < 0xF8) return false;
  int n = 256 - b;
  if (end - *p < n) return false;
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) x = (x << 8) | *(*p)++;
  *v = x;
  return true;
}

inline bool GetSigned(const uint8_t** p, const uint8_t* end, int64_t* v) {
  uint64_t u;
  if (!GetUnsigned(p, end, &u)) return false;
  *v = (u & 1) ? -static_cast<int64_t>(u >> 1) - 1 : static_cast<int64_t>(u >> 1);
  return true;
}

inline bool GetText(const uint8_t** p, const uint8_t* end, std::string_view* s) {
  uint64_t n;
  if (!GetUnsigned(p, end, &n) || static_cast<uint64_t>(end - *p) < n) return false;
  *s = std::string_view(reinterpret_cast<const char*>(*p), n);
  *p += n;
  return true;
}

class ResponseReader {
 public:
  // Called once per complete response: its Error text (empty on success) and, for a list
  // reply, its length (else 0).
  struct Answer {
    std::string_view error;
    uint64_t list_length = 0;
  };

  // Reads the whole messages at the front of [data, data + n) and calls `answer` for each
  // response completed; gives the number of bytes used (the rest is an unfinished message to
  // feed again with what follows), or -1 on bytes it cannot follow.
  template <class F>
  ptrdiff_t Feed(const uint8_t* data, size_t n, F&& answer) {
    const uint8_t* p = data;
    const uint8_t* end = data + n;
    for (;;) {
      const uint8_t* q = p;
      uint64_t len;
      if (!GetUnsigned(&q, end, &len)) {
        if (p < end && *p >= 0x80 && *p < 0xF8) return -1;
        break;  // the rest of the length has not arrived
      }
      if (static_cast<uint64_t>(end - q) < len) break;
      const uint8_t* msg_end = q + len;
      int64_t id;
      if (!GetSigned(&q, msg_end, &id)) return -1;
      if (id < 0) {
        if (!Descriptor(-id, q, msg_end)) return -1;
      } else if (!in_body_) {
        if (id != response_id_ || !Header(q, msg_end)) return -1;
        in_body_ = true;
      } else {
        uint64_t count = 0;
        if (q < msg_end && *q == 0) {
          ++q;
          if (!GetUnsigned(&q, msg_end, &count)) count = 0;
        }
        in_body_ = false;
        answer(Answer{error_, count});
      }
      p = msg_end;
    }
    return p - data;
  }

 private:
  // Takes note of a StructDef with the fields of a Response; any other descriptor is skipped.
  bool Descriptor(int64_t id, const uint8_t* p, const uint8_t* end) {
    uint64_t d;
    if (!GetUnsigned(&p, end, &d)) return false;
    if (d != 3) return true;  // not a StructDef
    std::vector<std::pair<std::string_view, int64_t>> fields;
    int64_t f = -1;
    for (;;) {
      if (!GetUnsigned(&p, end, &d)) return false;
      if (d == 0) break;
      f += static_cast<int64_t>(d);
      if (f == 0) {  // Header: Name, Id
        if (!SkipNameId(&p, end, nullptr)) return false;
      } else if (f == 1) {  // Fields: a list of Name, Id
        uint64_t count;
        if (!GetUnsigned(&p, end, &count) || count > 1000) return false;
        for (uint64_t i = 0; i < count; ++i) {
          std::pair<std::string_view, int64_t> field;
          if (!SkipNameId(&p, end, &field)) return false;
          fields.push_back(field);
        }
      } else {
        return false;
      }
    }
    int error = -1;
    bool seq = false;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].first == "Error") error = static_cast<int>(i);
      if (fields[i].first == "Seq") seq = true;
    }
    if (error < 0 || !seq) return true;
    response_id_ = id;
    error_field_ = error;
    field_types_.clear();
    for (auto& field : fields) field_types_.push_back(field.second);
    return true;
  }

  static bool SkipNameId(const uint8_t** p, const uint8_t* end,
                         std::pair<std::string_view, int64_t>* out) {
    int64_t f = -1;
    for (;;) {
      uint64_t d;
      if (!GetUnsigned(p, end, &d)) return false;
      if (d == 0) return true;
      f += static_cast<int64_t>(d);
      if (f == 0) {
        std::string_view name;
        if (!GetText(p, end, &name)) return false;
        if (out != nullptr) out->first = name;
      } else if (f == 1) {
        int64_t id;
        if (!GetSigned(p, end, &id)) return false;
        if (out != nullptr) out->second = id;
      } else {
        return false;
      }
    }
  }

  bool Header(const uint8_t* p, const uint8_t* end) {
    error_ = {};
    int64_t f = -1;
    for (;;) {
      uint64_t d;
      if (!GetUnsigned(&p, end, &d)) return false;
      if (d == 0) return true;
      f += static_cast<int64_t>(d);
      if (f >= static_cast<int64_t>(field_types_.size())) return false;
      int64_t type = field_types_[f];
      if (type == 5 || type == 6) {
        std::string_view s;
        if (!GetText(&p, end, &s)) return false;
        if (f == error_field_) error_ = s;
      } else if (type >= 1 && type <= 4) {
        uint64_t skip;
        if (!GetUnsigned(&p, end, &skip)) return false;
      } else {
        return false;
      }
    }
  }

  int64_t response_id_ = -1;
  int error_field_ = -1;
  std::vector<int64_t> field_types_;
  bool in_body_ = false;
  std::string_view error_;  // points into the bytes being fed
};

// ---------------------------------------------------------------------------------------------
// The comparison peer's protocol, for the rows where chat-bench drives the peer with the same
// event loop as the chat server: text lines ending in CR LF. A request is an inline command
// ("PING\r\n") or an array of bulk strings; a reply is a status (+), an error (-), an integer
// (:), a bulk string ($, -1 for none) or an array (*, of replies).

// The list every LPUSH and LRANGE names.
inline constexpr std::string_view kPeerList = "mylist";

Bytes PeerPing();  // "PING\r\n", inline
Bytes PeerCommand(const std::vector<std::string_view>& words);
Bytes PeerLpush(std::string_view value);  // LPUSH mylist value
Bytes PeerLrange100();                    // LRANGE mylist 0 99

class PeerReader {
 public:
  using Answer = ResponseReader::Answer;

  // As ResponseReader::Feed: calls `answer` for each whole reply (its error text for "-", its
  // element count for an array) and gives the bytes used, or -1 on bytes that are no reply.
  template <class F>
  ptrdiff_t Feed(const uint8_t* data, size_t n, F&& answer) {
    const char* begin = reinterpret_cast<const char*>(data);
    const char* p = begin;
    const char* end = begin + n;
    for (;;) {
      Answer a;
      const char* q = p;
      int r = Reply(&q, end, &a, 0);
      if (r < 0) return -1;
      if (r == 0) break;  // the rest has not arrived
      answer(a);
      p = q;
    }
    return p - begin;
  }

 private:
  // 1: one whole reply read, 0: not all there yet, -1: not a reply.
  static int Reply(const char** p, const char* end, Answer* a, int depth) {
    if (*p >= end) return 0;
    const char kind = **p;
    const char* line = *p + 1;
    const char* eol = line;
    while (eol < end && *eol != '\r') ++eol;
    if (end - eol < 2) return 0;
    if (eol[1] != '\n') return -1;
    const std::string_view text(line, static_cast<size_t>(eol - line));
    *p = eol + 2;
    if (kind == '+' || kind == ':') return 1;
    if (kind == '-') {
      if (depth == 0) a->error = text.empty() ? std::string_view("-") : text;
      return 1;
    }
    if (kind != '$' && kind != '*') return -1;
    int64_t count;
    if (!Count(text, &count)) return -1;
    if (count < 0) return 1;  // none
    if (kind == '$') {
      if (end - *p < count + 2) return 0;
      if ((*p)[count] != '\r' || (*p)[count + 1] != '\n') return -1;
      *p += count + 2;
      return 1;
    }
    if (depth > 8) return -1;
    if (depth == 0) a->list_length = static_cast<uint64_t>(count);
    for (int64_t i = 0; i < count; ++i) {
      int r = Reply(p, end, a, depth + 1);
      if (r <= 0) return r;
    }
    return 1;
  }

  static bool Count(std::string_view s, int64_t* v) {
    if (s == "-1") {
      *v = -1;
      return true;
    }
    if (s.empty() || s.size() > 12) return false;
    int64_t x = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    *v = x;
    return true;
  }
};

}  // namespace chat_bench

#endif  // BENCH_BENCH_PROTOCOL_H_
