/*
 * Makes a status in each of the ways Status offers and checks its code, its text and whether it
 * counts as the end of the stream. One table drives these checks, and two comparisons after it
 * cover equality.
 */
#include "chat/base/status.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The end of the stream is known by its code, never by its text alone.
TEST(StatusTest, CodesBesideTexts) {
  struct Case {
    const char* name;
    Status s;
    Status::Code code;
    const char* text;
    bool eof;
  };
  const Case cases[] = {
      {"success", Status(), Status::Code::kOk, "", false},
      {"end of stream", EofStatus(), Status::Code::kEndOfStream, "EOF", true},
      {"a plain error that reads EOF", Status::Error("EOF"), Status::Code::kError, "EOF", false},
      {"stream error", Status::StreamError("x"), Status::Code::kStream, "strm: x", false},
      {"connection error", Status::ConnectionError("Connection reset by peer"),
       Status::Code::kConnection, "Connection reset by peer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.ok(), c.code == Status::Code::kOk);
    EXPECT_EQ(c.s.code(), c.code);
    EXPECT_EQ(c.s.text(), c.text);
    EXPECT_EQ(IsEof(c.s), c.eof);
  }
  EXPECT_EQ(EofStatus(), EofStatus());
  // Both texts are "EOF" and only the codes differ, so this fails if operator== ever compares
  // texts alone.
  EXPECT_FALSE(EofStatus() == Status::Error("EOF"));
}

}  // namespace
}  // namespace base
