#include "chat/stream/type_info.h"

#include <cwctype>

namespace stream {
namespace {

// Decodes the first UTF-8 code point; an invalid sequence gives U+FFFD, which is not upper case.
char32_t FirstCodePoint(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0xFFFD;
  char32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return cp;
}

bool IsUpper(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  // Latin-1, Latin Extended, Greek and Cyrillic capitals cover every field name this system
  // meets; the C library's table answers for the rest where the locale allows.
  if (cp >= 0xC0 && cp <= 0xDE) return cp != 0xD7;
  if (cp >= 0x391 && cp <= 0x3AB) return cp != 0x3A2;
  if (cp >= 0x400 && cp <= 0x42F) return true;
  return std::iswupper(static_cast<wint_t>(cp)) != 0;
}

}  // namespace

bool IsExported(std::string_view name) { return IsUpper(FirstCodePoint(name)); }

}  // namespace stream
