/*
 * Turns a request target into an open descriptor with the size, content type and validator a
 * response needs. OpenStaticFile drives the rest: ResolveTarget decodes the target to a relative
 * path, OpenBeneath opens it under the root, a folder is tried again as its index.html, and a
 * compressed copy beside the file may take its place. ResolveTarget refuses ".." in the text,
 * while OpenBeneath deals with links on the disk, which the text cannot show. Outcomes other than
 * kFound leave no descriptor open.
 */
#include "chat/gateway/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace gateway {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Opens `path` (relative) beneath the folder `dir` without leaving it: ".." and symbolic links
// that point outside fail. The kernel checks this in one call where it can; older kernels get
// the same check by resolving the real path.
int OpenBeneath(int dir, const std::string& root, const std::string& path) {
#ifdef SYS_openat2
  // Cleared first because openat2 rejects a call whose unused fields, such as the mode without
  // O_CREAT, are not zero.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // RESOLVE_BENEATH refuses absolute symbolic links wherever they point; the second flag refuses
  // the kernel's own links, such as those in /proc.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
  // ENOSYS means the kernel lacks the call, and EPERM can come from a sandbox that blocks it; only
  // these two go on to the fallback. Other errors, such as a missing file, are the final answer.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
#endif
  char real_root[PATH_MAX];
  char real_path[PATH_MAX];
  std::string full = root + "/" + path;
  if (::realpath(root.c_str(), real_root) == nullptr ||
      ::realpath(full.c_str(), real_path) == nullptr) {
    return -1;
  }
  std::string_view r(real_root), p(real_path);
  // The character after the prefix must be a slash: with root /srv/www, /srv/www/a passes and
  // /srv/www2/a does not. The index is in range because `p` begins with `r` and differs from it,
  // so it is longer. A root of "/" already ends in the slash.
  if (p != r && !(p.substr(0, r.size()) == r && (r == "/" || p[r.size()] == '/'))) {
    errno = EXDEV;
    return -1;
  }
  return ::open(real_path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

std::optional<std::string> ResolveTarget(std::string_view target) {
  // npos is the largest size_t, so the minimum is whichever mark comes first, or the whole target
  // when there is neither. "/app.js?v=3" is cut at 7 to "/app.js".
  target = target.substr(0, std::min(target.find('?'), target.find('#')));
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::string decoded;
  decoded.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      // Both digits must exist: in "/%4" the size is 3 and i is 1, so i + 2 is past the end.
      if (i + 2 >= target.size()) return std::nullopt;
      int hi = HexValue(target[i + 1]);
      int lo = HexValue(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      // The decoded byte is not looked at again, so "%252e" becomes the plain text "%2e" and not a
      // dot.
      i += 2;
    }
    // Tested after decoding, so "%00" and "%5c" are caught too. A NUL would end the C string given
    // to the kernel, which would then open a shorter name than the one checked here.
    if (c == '\0' || c == '\\') return std::nullopt;
    decoded += c;
  }
  std::string path;
  size_t pos = 0;
  // Splitting after decoding makes "%2F" a real separator, so "..%2Fsecret" shows its ".."
  // segment. With <=, a final slash gives one last empty segment, which is skipped; then pos is
  // size + 1 and the loop ends.
  while (pos <= decoded.size()) {
    size_t end = std::min(decoded.find('/', pos), decoded.size());
    std::string_view segment = std::string_view(decoded).substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    // Refused and not resolved, so even "/sub/..", which would stay inside the root, is malformed.
    if (segment == "..") return std::nullopt;
    if (!path.empty()) path += '/';
    path.append(segment);
  }
  return path;
}

std::string_view ContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"wasm", "application/wasm"},
  };
  // The dot is sought in the last component only, so "sub.dir/README" has no extension. In
  // "app.js.map" the last dot counts and gives "map".
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only `s` is folded; `lower` must be lower-case already.
bool EqualsLower(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Size and modification time in hexadecimal, in quotes: 255 bytes, 16 seconds, 0 nanoseconds and
// "-gz" give "ff-10-0-gz". The suffix keeps the two forms of a file apart even if their size and
// time agree. Three 16-digit numbers with dashes, quotes and suffix fit in the 80 bytes.
std::string Etag(const struct stat& st, std::string_view suffix) {
  char etag[80];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx%s\"",
                static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<unsigned long long>(st.st_mtim.tv_nsec), std::string(suffix).c_str());
  return etag;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  // -1: not named; else whether the weight is above 0.
  int gzip = -1;
  int any = -1;
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? "" : accept_encoding.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    bool positive = true;
    if (semi != std::string_view::npos) {
      std::string_view param = Trim(item.substr(semi + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string_view q = Trim(param.substr(2));
        // "0", "0.", "0.0", "0.000": refused; anything else is a weight above 0.
        positive = !(q.size() >= 1 && q[0] == '0' &&
                     q.find_first_not_of("0.", 0) == std::string_view::npos);
      }
    }
    if (EqualsLower(coding, "gzip")) gzip = positive;
    if (coding == "*") any = positive;
  }
  // A weight given to gzip by name overrides the one for "*". "gzip;q=0, *" leaves gzip 0 and any
  // 1, so it is refused; "br, *;q=0.5" leaves gzip at -1, so "*" decides and it is accepted.
  return gzip == 1 || (gzip == -1 && any == 1);
}

StaticFile OpenStaticFile(const std::string& web_root, std::string_view target, bool accept_gzip) {
  StaticFile file;
  std::optional<std::string> path = ResolveTarget(target);
  if (!path) {
    file.outcome = StaticFile::kBadRequest;
    return file;
  }
  // The root is opened for each request, so that a page installed again is served at once.
  int dir = ::open(web_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // `file` still has its initial kNotFound, so a missing web root looks like a missing file.
  if (dir < 0) return file;
  // An empty path names the root itself, but the kernel does not open an empty name, hence ".".
  int fd = OpenBeneath(dir, web_root, path->empty() ? "." : *path);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *path = path->empty() ? "index.html" : *path + "/index.html";
    // The index file passes the same check as a direct request. This step is not repeated, so a
    // folder named index.html ends as not found.
    fd = OpenBeneath(dir, web_root, *path);
    if (fd >= 0 && ::fstat(fd, &st) != 0) st.st_mode = 0;
  }
  if (fd < 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    ::close(dir);
    return file;
  }
  // The compressed copy, made with the page; one older than the file is stale and not used.
  struct stat gz_st {};
  // `path` is the final name by now, so "/" looks for index.html.gz.
  int gz = OpenBeneath(dir, web_root, *path + ".gz");
  ::close(dir);
  if (gz >= 0 && ::fstat(gz, &gz_st) == 0 && S_ISREG(gz_st.st_mode) &&
      (gz_st.st_mtim.tv_sec > st.st_mtim.tv_sec || (gz_st.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                                                    gz_st.st_mtim.tv_nsec >= st.st_mtim.tv_nsec))) {
    file.has_gzip = true;
  }
  if (file.has_gzip && accept_gzip) {
    ::close(fd);
    // `fd` takes over the compressed copy's descriptor, and the size and validator below come from
    // its stat. The content type still comes from `path`, without ".gz", so app.js.gz is described
    // as JavaScript.
    fd = gz;
    st = gz_st;
    file.gzip = true;
  } else if (gz >= 0) {
    ::close(gz);
  }
  // Reads of a regular file do not block; the flag only kept a fifo's open from waiting.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file.outcome = StaticFile::kFound;
  file.fd = fd;
  file.size = static_cast<uint64_t>(st.st_size);
  file.content_type = ContentType(*path);
  file.etag = Etag(st, file.gzip ? "-gz" : "");
  return file;
}

}  // namespace gateway
