/*
 * Checks the path from request target to open file, first the functions that work on text alone
 * and then OpenStaticFile on a real folder. The WebRoot fixture builds a temporary tree before
 * each of its tests and removes it afterwards, so a test may change files freely. Found files are
 * read back and closed by the test, since the caller owns the descriptor. Tests without the
 * fixture touch no files they create.
 */
#include "chat/gateway/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace gateway {
namespace {

namespace fs = std::filesystem;

// Covers dropped queries and fragments, collapsed slashes and dots, single decoding, and ".." in
// plain, encoded and mixed spellings. An absolute URL and "*" are refused because they do not
// begin with a slash.
TEST(StaticFiles, ResolveTarget) {
  struct Case {
    const char* target;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"/", ""},
      {"/index.html", "index.html"},
      {"/app.js?v=3", "app.js"},
      {"/app.js#top", "app.js"},
      {"//sub///a.txt", "sub/a.txt"},
      {"/./sub/./a.txt", "sub/a.txt"},
      {"/a%20b.txt", "a b.txt"},
      {"/%41pp.js", "App.js"},
      {"/sub%2Fa.txt", "sub/a.txt"},
      {"/..", nullptr},
      {"/../secret", nullptr},
      {"/sub/../../secret", nullptr},
      {"/sub/..", nullptr},
      {"/%2e%2e/secret", nullptr},
      {"/%2E%2E%2Fsecret", nullptr},
      {"/sub/..%2F..%2Fsecret", nullptr},
      {"/.%2e/secret", nullptr},
      {"/%252e%252e/secret", "%2e%2e/secret"},  // decoded once: a name, not a step up
      {"/index.html%00.txt", nullptr},
      {"/a\\..\\secret", nullptr},
      {"/%5c..%5csecret", nullptr},
      {"/%zz", nullptr},
      {"/%4", nullptr},
      {"/%", nullptr},
      {"", nullptr},
      {"index.html", nullptr},
      {"http://host/index.html", nullptr},
      {"*", nullptr},
  };
  for (const Case& c : cases) {
    // Built from a C string, the view ends at the first NUL, so no row can hold a raw one. The
    // check after the loop passes a length of 16 to keep the NUL and the ".txt" behind it.
    std::string_view target(c.target);
    SCOPED_TRACE(c.target);
    std::optional<std::string> got = ResolveTarget(target);
    if (c.path == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.path);
    }
  }
  // A NUL inside the target itself, not only encoded.
  EXPECT_FALSE(ResolveTarget(std::string_view("/index.html\0.txt", 16)));
}

// Rows of note are the upper-case extension, the name with two dots where the last one counts, the
// dot in a folder's name, and the final dot with nothing after it.
TEST(StaticFiles, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"app.js.map", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"shot.PNG", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"icon-192.png", "image/png"},
      {"font.woff2", "font/woff2"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"sub.dir/README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ContentType(c.path), c.type);
  }
}

// A web root with a page, a folder, links in and out, a fifo, and a secret beside the root.
class WebRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gateway_test.XXXXXX";
    // mkdtemp replaces the X's in place, so `tmpl` must be a writable array and is read only after
    // the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The root lies one level below the temporary folder, which leaves room for files beside it
    // that must not be reachable.
    root_ = base_ / "www";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    Write(root_ / "index.html", "<p>root</p>");
    Write(root_ / "app.js", "let x;");
    Write(root_ / "sub" / "index.html", "<p>sub</p>");
    Write(root_ / "sub" / "page.txt", "text");
    Write(base_ / "secret", "secret");
    Write(base_ / "outside" / "secret", "secret");
    // A relative link is resolved from the folder that holds it, so this one stays inside the root
    // while "../secret" below leaves it.
    fs::create_symlink("sub/page.txt", root_ / "link-in.txt");
    fs::create_symlink("../secret", root_ / "link-out");
    fs::create_symlink(base_ / "secret", root_ / "link-absolute");
    fs::create_symlink("../outside", root_ / "dir-out");
    // The path runs through /proc/self/root, a link the kernel resolves itself.
    fs::create_symlink("/proc/self/root/etc/hostname", root_ / "link-magic");
    // Nothing ever writes to this fifo, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  }
  // remove_all deletes symbolic links themselves and does not follow them, so the targets outside
  // the tree are untouched.
  void TearDown() override { fs::remove_all(base_); }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next line runs. An existing file is replaced.
  static void Write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

  fs::path base_;
  fs::path root_;
};

// Separates the two refusals: a target with ".." or an encoded NUL is a bad request, while a
// well-formed one that leads out through a link is not found. "/etc/passwd" and "//secret" are
// looked up under the root, where no such files exist.
TEST_F(WebRoot, Opens) {
  struct Case {
    const char* target;
    StaticFile::Outcome outcome;
    const char* content;  // when found
  } cases[] = {
      {"/", StaticFile::kFound, "<p>root</p>"},
      {"/index.html?x=1", StaticFile::kFound, "<p>root</p>"},
      {"/app.js", StaticFile::kFound, "let x;"},
      {"/sub/", StaticFile::kFound, "<p>sub</p>"},
      {"/sub", StaticFile::kFound, "<p>sub</p>"},
      {"/link-in.txt", StaticFile::kFound, "text"},
      {"/APP.JS", StaticFile::kNotFound, nullptr},
      {"/nothing", StaticFile::kNotFound, nullptr},
      {"/../secret", StaticFile::kBadRequest, nullptr},
      {"/%2e%2e/secret", StaticFile::kBadRequest, nullptr},
      {"/sub/..%2f..%2fsecret", StaticFile::kBadRequest, nullptr},
      {"//secret", StaticFile::kNotFound, nullptr},
      {"/etc/passwd", StaticFile::kNotFound, nullptr},
      {"/index.html%00", StaticFile::kBadRequest, nullptr},
      {"/link-out", StaticFile::kNotFound, nullptr},
      {"/link-absolute", StaticFile::kNotFound, nullptr},
      {"/dir-out/secret", StaticFile::kNotFound, nullptr},
      {"/link-magic", StaticFile::kNotFound, nullptr},
      {"/fifo", StaticFile::kNotFound, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    StaticFile f = OpenStaticFile(root_.string(), c.target);
    EXPECT_EQ(f.outcome, c.outcome);
    // Without kFound there is no descriptor to read or close.
    if (f.outcome != StaticFile::kFound) continue;
    std::string got(f.size, '\0');
    EXPECT_EQ(::read(f.fd, got.data(), got.size()), static_cast<ssize_t>(f.size));
    ::close(f.fd);
    if (c.content != nullptr) {
      EXPECT_EQ(got, c.content);
    }
  }
}

TEST_F(WebRoot, TypeAndValidator) {
  StaticFile a = OpenStaticFile(root_.string(), "/");
  ASSERT_EQ(a.outcome, StaticFile::kFound);
  ::close(a.fd);
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(a.etag.front(), '"');
  // "/" and "/index.html" lead to the same file, so their validators must agree.
  StaticFile same = OpenStaticFile(root_.string(), "/index.html");
  ::close(same.fd);
  EXPECT_EQ(same.etag, a.etag);
  // The new text has another length, 19 bytes against 11, so the validator changes even if both
  // writes fall in the same tick of the file system's clock.
  Write(root_ / "index.html", "<p>root, longer</p>");
  StaticFile changed = OpenStaticFile(root_.string(), "/index.html");
  ::close(changed.fd);
  EXPECT_NE(changed.etag, a.etag);
}

TEST_F(WebRoot, CompressedCopy) {
  // Written after app.js, so it is not older and counts as current. The content need not be real
  // gzip data, because only the file's type and time are examined.
  Write(root_ / "app.js.gz", "GZ");
  Write(root_ / "sub" / "page.txt.gz", "stale");
  // Set back an hour, since the copy was just written after page.txt and would otherwise count as
  // current.
  fs::last_write_time(root_ / "sub" / "page.txt.gz",
                      fs::last_write_time(root_ / "sub" / "page.txt") - std::chrono::hours(1));
  // Closes the descriptor as well, so each result can be read only once.
  auto read = [](StaticFile& f) {
    std::string got(f.size, '\0');
    EXPECT_EQ(::read(f.fd, got.data(), got.size()), static_cast<ssize_t>(f.size));
    ::close(f.fd);
    return got;
  };
  StaticFile plain = OpenStaticFile(root_.string(), "/app.js", false);
  ASSERT_EQ(plain.outcome, StaticFile::kFound);
  // The copy is reported even when the plain file is sent, because the answer would differ for a
  // browser that accepts gzip.
  EXPECT_TRUE(plain.has_gzip);
  EXPECT_FALSE(plain.gzip);
  EXPECT_EQ(read(plain), "let x;");
  StaticFile gz = OpenStaticFile(root_.string(), "/app.js", true);
  ASSERT_EQ(gz.outcome, StaticFile::kFound);
  EXPECT_TRUE(gz.has_gzip);
  EXPECT_TRUE(gz.gzip);
  // The type is that of app.js, not of a .gz file.
  EXPECT_EQ(gz.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(read(gz), "GZ");
  EXPECT_NE(gz.etag, plain.etag);
  StaticFile stale = OpenStaticFile(root_.string(), "/sub/page.txt", true);
  ASSERT_EQ(stale.outcome, StaticFile::kFound);
  // A stale copy is treated as absent, even for a caller that accepts gzip.
  EXPECT_FALSE(stale.has_gzip);
  EXPECT_EQ(read(stale), "text");
  StaticFile none = OpenStaticFile(root_.string(), "/", true);
  ASSERT_EQ(none.outcome, StaticFile::kFound);
  EXPECT_FALSE(none.has_gzip);
  EXPECT_EQ(read(none), "<p>root</p>");
}

// The coding is compared as a whole and in any case, so "GZIP" passes and "x-gzip" does not.
// Spaces around the semicolon are ignored, and a weight as small as 0.001 still accepts, while
// "0.000" refuses.
TEST(StaticFiles, AcceptsGzip) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"gzip, deflate, br, zstd", true},
      {"GZIP", true},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"gzip ; q=0.001", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"br", false},
      {"x-gzip", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=0, *", false},
      {"*;q=0", false},
      {"br, *;q=0.5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(AcceptsGzip(c.header), c.want);
  }
}

// The root itself cannot be opened here, which gives the same outcome as a missing file.
TEST(StaticFilesNoRoot, NotFound) {
  EXPECT_EQ(OpenStaticFile("/nonexistent/web/root", "/").outcome, StaticFile::kNotFound);
}

}  // namespace
}  // namespace gateway
