// The page's files: from a request target to an open file inside the web root, its content
// type and its validator. Nothing here knows HTTP messages; the server turns the outcome into
// a response.
//
// Example:
//   StaticFile file = OpenStaticFile("/usr/share/chat-room/www", "/app.js?v=2");
//   if (file.outcome == StaticFile::kFound) { ...send file.fd, file.size, file.content_type... }
#ifndef GATEWAY_STATIC_FILES_H_
#define GATEWAY_STATIC_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

// The path under the web root that a request target names, without a leading '/': the query
// dropped, percent escapes decoded, empty and "." segments dropped, "" for the root. Nothing
// when the target is malformed or could reach outside the root: not starting with '/', a bad
// or NUL escape, a NUL or backslash, a ".." segment (encoded or not).
std::optional<std::string> ResolveTarget(std::string_view target);

// "text/html; charset=utf-8" and the like by the name's extension (any case);
// "application/octet-stream" when unknown.
std::string_view ContentType(std::string_view path);

// An open regular file of the web root, or why there is none.
struct StaticFile {
  enum Outcome { kFound, kBadRequest, kNotFound };
  Outcome outcome = kNotFound;
  int fd = -1;  // owned by the caller when kFound
  uint64_t size = 0;
  std::string_view content_type;
  std::string etag;  // a strong validator from the file's size and modification time
  // A compressed copy of the file lies beside it (NAME.gz, not older than NAME), so that the
  // answer depends on whether the browser accepts gzip (Vary: Accept-Encoding).
  bool has_gzip = false;
  // `fd`, `size` and `etag` are the compressed copy's (Content-Encoding: gzip).
  bool gzip = false;
};

// Whether an Accept-Encoding header value accepts gzip: "gzip" or "*" listed with a weight
// above 0, and gzip not refused by name ("gzip;q=0, *").
bool AcceptsGzip(std::string_view accept_encoding);

// Resolves `target` under `web_root` and opens it read-only. A folder serves its index.html.
// Symbolic links are followed only while they stay inside the root; anything that is not a
// regular file is not found. With `accept_gzip`, opens the compressed copy where there is one.
StaticFile OpenStaticFile(const std::string& web_root, std::string_view target,
                          bool accept_gzip = false);

}  // namespace gateway

#endif  // GATEWAY_STATIC_FILES_H_
