/*
 * Runs the static file handlers against a real directory tree made afresh for each test, without a
 * server or socket. A Call is turned into a Request, the handler fills a ResponseWriter, and
 * collect() flattens that into a Reply whose body is the same string whether it was held in
 * memory, sent from a file or produced in steps. Most tests go through web(), which serves the
 * tree under /web/, while ServeFile is wrapped in a handler of its own. The expected headers rest
 * on the modification times that SetUp puts on the files last.
 */
#include "platform/http/file_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/serve_mux.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using platform::Handler;
using platform::Request;
using platform::ResponseWriter;

// Sun, 06 Nov 1994 08:49:37 GMT, with a fraction that the Last-Modified header drops.
constexpr std::time_t kMtime = 784111777;
// Must name the same second as kMtime: tests use it both as the Last-Modified they expect and as
// the date they send in conditional headers.
constexpr const char* kMtimeText = "Sun, 06 Nov 1994 08:49:37 GMT";

// What a test compares, copied out of the ResponseWriter so that it outlives it.
struct Reply {
    unsigned status = 0;
    http::fields header;
    std::string body;
    // True when the body came from a file or a stream and not from the writer's own memory; this
    // is how tests tell a kept file from one read for the reply.
    bool streamed = false;

    // An absent field reads as an empty string, so tables can write "" for a header that must not
    // be there. Where absent and empty must be told apart, use Has.
    std::string Header(http::field f) const {
        const auto it = header.find(f);
        return it == header.end() ? std::string() : std::string(it->value());
    }
    std::string Header(std::string_view name) const {
        const auto it = header.find(name);
        return it == header.end() ? std::string() : std::string(it->value());
    }
    bool Has(http::field f) const { return header.find(f) != header.end(); }
};

// A streamed body as the client would receive it.
class StringSink : public platform::BodySink {
  public:
    bool Write(std::string_view text) override {
        body_ += text;
        return true;
    }
    // Uses pread, so the descriptor's own position neither matters nor moves. A short read keeps
    // the bytes that did arrive and returns false; a failed one adds nothing.
    bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
        std::string part(length, '\0');
        const ssize_t n = ::pread(fd, part.data(), length, static_cast<off_t>(offset));
        body_.append(part, 0, n < 0 ? 0 : static_cast<std::size_t>(n));
        return n == static_cast<ssize_t>(length);
    }
    const std::string& Body() const { return body_; }

  private:
    std::string body_;
};

// Looks for a file first, then a stream, and otherwise keeps the writer's in-memory body. Must run
// after the handler has returned, since it reads the finished state and drains a stream.
Reply collect(ResponseWriter& w) {
    Reply out;
    out.status = w.Status();
    out.header = w.Header();
    out.body = w.Body();
    StringSink sink;
    if (auto& file = w.File()) {
        out.streamed = true;
        // The result is not looked at here: a short read shows up as a shorter body, which the
        // caller's comparison catches.
        sink.WriteFile(file->fd.get(), file->offset, file->length);
        out.body = sink.Body();
    } else if (auto& stream = w.Stream()) {
        out.streamed = true;
        platform::StreamStep step = platform::StreamStep::kMore;
        // The bound keeps a stream that never ends from hanging the test: after 1000 steps the
        // step is still kMore and the check below fails.
        for (int i = 0; i < 1000 && step == platform::StreamStep::kMore; ++i) {
            step = stream->next(sink, [] {});
        }
        EXPECT_EQ(step, platform::StreamStep::kEnd);
        // The length a stream declares must be exactly what it writes, since it is known before
        // the body is produced.
        EXPECT_EQ(sink.Body().size(), stream->length);
        out.body = sink.Body();
    }
    return out;
}

// The tables fill this by position, so the order of the members matters, and the defaults let a
// case be just {"/web/"}. The path is handed on as it stands: nothing decodes it, so a "%2e" in it
// is three literal characters.
struct Call {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers = {};
    http::verb method = http::verb::get;
    std::string raw_query = {};
    std::string raw_path = {};
};

// The boundary of a multipart/byteranges type: 60 lower-case hex digits, else empty.
std::string boundaryOf(const std::string& type) {
    // Anything that is not exactly the prefix and 60 hex digits gives an empty string, so a caller
    // only has to check for that before using the result.
    const std::string prefix = "multipart/byteranges; boundary=";
    if (type.rfind(prefix, 0) != 0) return {};
    const std::string b = type.substr(prefix.size());
    const bool hex = b.size() == 60 && b.find_first_not_of("0123456789abcdef") == std::string::npos;
    return hex ? b : std::string();
}

// The target is a fixed "/" whatever the call says; the path, raw path and query are set directly,
// as if a server had already split and decoded the target.
Request makeRequest(const Call& c) {
    Request r;
    r.msg.method(c.method);
    r.msg.target("/");
    r.path = c.path;
    r.raw_path = c.raw_path;
    r.raw_query = c.raw_query;
    for (const auto& [name, value] : c.headers) r.msg.insert(name, value);
    return r;
}

// The stream is a temporary, so the content is flushed and the file closed when the statement
// ends, before the next request reads it. An existing file is emptied and rewritten in place, not
// replaced by a new one. A failure to write is not reported.
void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Sets the access and modification times to the same value. The change time cannot be set this
// way: the system moves it to the present, which the test of kept files relies on. A failed
// assertion returns from this helper only, so the caller goes on.
void setMtime(const fs::path& p, std::time_t sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A front-end tree in dist/web with secrets planted beside and above it.
class FileServerTest : public ::testing::Test {
  protected:
    // The secrets lie one level (dist/secret.txt) and two levels (installer.token) above the root,
    // so that "../secret.txt" and "../../installer.token" would reach real files if a path could
    // climb out.
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/file-server-unit-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        base_ = templ;
        root_ = base_ / "dist" / "web";
        fs::create_directories(root_ / "assets");
        fs::create_directories(root_ / "list" / "sub");
        writeFile(base_ / "installer.token", "SECRET-TOKEN");
        writeFile(base_ / "dist" / "secret.txt", "SECRET-DIST");
        writeFile(root_ / "index.html", "<html>index</html>\n");
        writeFile(root_ / "app.js", "console.log('app');\n");
        writeFile(root_ / "UPPER.CSS", "b{}\n");
        writeFile(root_ / "assets" / "style.css", "body{}\n");
        writeFile(root_ / "digits.txt", "0123456789");
        // The explicit length keeps the two NUL bytes at the end. The name has no extension, so
        // the type must come from the content.
        writeFile(root_ / "blob", std::string("\x89PNG\x0D\x0A\x1A\x0A\0\0", 10));
        writeFile(root_ / "page", "  <!DOCTYPE html><p>hi</p>");
        writeFile(root_ / "plain", "just words\n");
        writeFile(root_ / "empty", "");
        writeFile(root_ / "epoch.txt", "old");
        fs::create_symlink("app.js", root_ / "link.js");
        // Each name needs different care in a listing: markup characters, a quote, a colon that
        // could pass for a URL scheme, and characters that would start a query or fragment.
        for (const char* name : {"b.txt", "a&<x>.txt", "a\"q.txt", "c:d", "q?#.txt"}) {
            writeFile(root_ / "list" / name, "x");
        }
        // Times are set only after all files exist: adding an entry to a directory moves that
        // directory's modification time, so an earlier setMtime on "list" would be lost. The extra
        // half second on digits.txt makes the file slightly newer than the date its header can
        // express.
        setMtime(root_ / "digits.txt", kMtime, 500000000);
        setMtime(root_ / "list", kMtime, 0);
        setMtime(root_ / "epoch.txt", 0, 0);
        web_ = platform::StripPrefix("/web/", platform::FileServer(root_.string() + "/"));
    }
    void TearDown() override {
        // With an error code, remove_all does not throw, so a failed clean-up does not fail a
        // test.
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    // The tag is put on the writer before the handler runs, as a caller wrapping the file handler
    // would do. Without it the conditional cases find no tag to compare with.
    Reply call(const Handler& h, const Call& c, const std::optional<std::string>& etag = {}) const {
        Request r = makeRequest(c);
        ResponseWriter w;
        if (etag) w.Header().set(http::field::etag, *etag);
        h(w, r);
        return collect(w);
    }
    Reply web(const Call& c, const std::optional<std::string>& etag = {}) const {
        return call(web_, c, etag);
    }

    fs::path base_;
    fs::path root_;
    Handler web_;
};

TEST_F(FileServerTest, MapsPathsToFilesIndexesAndRelativeRedirects) {
    struct Case {
        const char* name;
        Call call;
        unsigned status;
        std::string location;  // for 301
        std::string body;      // for 200
    };
    // Locations are relative and resolve against the address that was asked for: "assets/" from
    // /web/assets gives /web/assets/, and "../app.js" from /web/app.js/ gives /web/app.js. They
    // therefore hold although the handler behind StripPrefix does not see the prefix.
    const Case cases[] = {
        {"root is its index", {"/web/"}, 200, "", "<html>index</html>\n"},
        {"file", {"/web/app.js"}, 200, "", "console.log('app');\n"},
        {"nested file", {"/web/assets/style.css"}, 200, "", "body{}\n"},
        {"index.html goes to its directory", {"/web/index.html"}, 301, "./", ""},
        {"index.html redirect keeps the query",
         {"/web/index.html", {}, http::verb::get, "a=1&b=2"},
         301,
         "./?a=1&b=2",
         ""},
        {"nested index.html, even if missing", {"/web/assets/index.html"}, 301, "./", ""},
        {"directory without its slash", {"/web/assets"}, 301, "assets/", ""},
        {"directory redirect keeps the query",
         {"/web/assets", {}, http::verb::get, "x=y"},
         301,
         "assets/?x=y",
         ""},
        {"file with a final slash", {"/web/app.js/"}, 301, "../app.js", ""},
        {"symlink inside the tree is followed", {"/web/link.js"}, 200, "", "console.log('app');\n"},
        {"unclean path is cleaned", {"/web/assets/./../app.js"}, 200, "", "console.log('app');\n"},
        {"missing", {"/web/missing.js"}, 404, "", ""},
        {"below a file", {"/web/app.js/x"}, 404, "", ""},
        {"outside the prefix", {"/other/app.js"}, 404, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply got = web(c.call);
        EXPECT_EQ(got.status, c.status);
        if (c.status == 301) {
            EXPECT_EQ(got.Header(http::field::location), c.location);
        } else if (c.status == 200) {
            EXPECT_EQ(got.body, c.body);
        } else {
            EXPECT_EQ(got.body, "404 page not found\n");
            EXPECT_EQ(got.Header(http::field::content_type), "text/plain; charset=utf-8");
            EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
        }
    }
}

TEST_F(FileServerTest, NoRequestPathReachesAFileOutsideTheRoot) {
    struct Case {
        std::string path;
        std::string raw_path;
        unsigned status;
    };
    const std::string absolute_secret = (base_ / "installer.token").string();
    // Percent signs here are part of an already decoded path, so such a case asks for a file
    // literally named that way and finds none. A NUL matters only if it is still there after
    // cleaning: in "/web/\0/../../installer.token" the ".." removes the element that holds it,
    // which leaves a plain 404, while in "app.js\0.txt" it stays in the name and gives 500. The
    // explicit lengths 28, 16 and 24 count those NULs.
    const Case cases[] = {
        {"/web/../installer.token", "", 404},
        {"/web/../../installer.token", "", 404},
        {"/web/../secret.txt", "", 404},
        {"/web//../secret.txt", "", 404},
        {"/web/./../secret.txt", "", 404},
        {"/web/assets/../../secret.txt", "", 404},
        {"/web/./../../../../../../../../etc/passwd", "", 404},
        {"/web/..", "", 301},  // to "../", which the client resolves itself
        {"/web/../secret.txt", "/web/..%2Fsecret.txt", 404},
        {"/web/%2e%2e/secret.txt", "", 404},
        {"/web/%2E%2E/%2E%2E/installer.token", "", 404},
        {"/web/..%2fsecret.txt", "", 404},
        {"/web/..%2f..%2finstaller.token", "", 404},
        {"/web/%2F..%2F..%2Finstaller.token", "", 404},
        {"/web/%252e%252e/secret.txt", "", 404},
        {"/web/%252e%252e%252fsecret.txt", "", 404},
        {"/web/\\..\\secret.txt", "", 404},
        {"/web/..\\..\\installer.token", "", 404},
        {"/web/.../secret.txt", "", 404},
        {"/web//" + absolute_secret, "", 404},
        {std::string("/web/\0/../../installer.token", 28), "", 404},
        {std::string("/web/app.js\0.txt", 16), "", 500},
        {std::string("/web/../installer.token\0", 24), "", 500},
    };
    for (const auto& c : cases) {
        // PrintToString keeps the NUL bytes and backslashes of a path readable in a failure
        // message.
        SCOPED_TRACE(testing::PrintToString(c.path));
        const Reply got = web({c.path, {}, http::verb::get, "", c.raw_path});
        EXPECT_EQ(got.status, c.status);
        // Checked whatever the status: each planted secret begins with this word, so none of its
        // content may appear, and an error text must not give away where the tree lies on disk
        // either.
        EXPECT_EQ(got.body.find("SECRET"), std::string::npos);
        EXPECT_EQ(got.body.find(base_.string()), std::string::npos);
        if (c.status == 500) {
            EXPECT_EQ(got.body, "500 Internal Server Error\n");
        }
    }
}

TEST_F(FileServerTest, ListsADirectoryWithoutIndexSortedAndEscaped) {
    const Reply got = web({"/web/list/"});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Header(http::field::content_type), "text/html; charset=utf-8");
    EXPECT_EQ(got.Header(http::field::last_modified), kMtimeText);
    // Entries are in byte order, so a"q.txt (0x22) comes before a&<x>.txt (0x26). The link and the
    // text are escaped by different rules: a quote is %22 in the href but &#34; in the text, and
    // an ampersand stays bare in the href. "c:d" gets "./" in front, or a browser would take "c"
    // for a scheme. Directories end in a slash.
    EXPECT_EQ(got.body,
              "<pre>\n"
              "<a href=\"a%22q.txt\">a&#34;q.txt</a>\n"
              "<a href=\"a&%3Cx%3E.txt\">a&amp;&lt;x&gt;.txt</a>\n"
              "<a href=\"b.txt\">b.txt</a>\n"
              "<a href=\"./c:d\">c:d</a>\n"
              "<a href=\"q%3F%23.txt\">q?#.txt</a>\n"
              "<a href=\"sub/\">sub/</a>\n"
              "</pre>\n");

    // A listing is dated by its directory's modification time, so it can be answered as not
    // modified like a file.
    const Reply cached = web({"/web/list/", {{"If-Modified-Since", kMtimeText}}});
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(cached.body, "");
}

TEST_F(FileServerTest, ForbiddenFileIsAnswered403) {
    writeFile(root_ / "locked.txt", "SECRET-LOCKED");
    fs::permissions(root_ / "locked.txt", fs::perms::none);
    // Root reads any file: judge the reply in a child that has given up root.
    const pid_t pid = ::fork();
    // From here two processes run this test. The child has its own copy of the handler and the
    // fixture, and reports only through its exit code, because a failed expectation in it would
    // not reach the parent.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // mkdtemp makes the directory open to its owner only, so it is opened up first; otherwise
        // the child could not even get to the file and the reply would not be about the file's own
        // mode.
        if (::geteuid() == 0) {
            ::chmod(base_.c_str(), 0755);
            // The group goes first: once the user id is given up, the process may no longer change
            // its group.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        }
        // The child leaves by _exit, so it never returns into the test framework and never runs
        // TearDown, which would delete the tree while the parent still uses it.
        const Reply got = web({"/web/locked.txt"});
        ::_exit(got.status == 403 && got.body == "403 Forbidden\n" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only for a child that exited by itself, so one killed by a
    // signal must stop the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong reply, 3: could not drop root";
}

TEST_F(FileServerTest, ContentTypeByExtensionElseBySniffingElseAsSet) {
    struct Case {
        const char* path;
        std::string type;
    };
    // The extension decides first and in any case of letters, as UPPER.CSS shows. The last four
    // files have no extension and are judged by content: "page" is HTML despite its leading
    // spaces, and an empty file counts as text.
    const Case cases[] = {
        {"/web/app.js", "text/javascript; charset=utf-8"},
        {"/web/link.js", "text/javascript; charset=utf-8"},
        {"/web/", "text/html; charset=utf-8"},
        {"/web/assets/style.css", "text/css; charset=utf-8"},
        {"/web/UPPER.CSS", "text/css; charset=utf-8"},
        {"/web/blob", "image/png"},
        {"/web/page", "text/html; charset=utf-8"},
        {"/web/plain", "text/plain; charset=utf-8"},
        {"/web/empty", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply got = web({c.path});
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.Header(http::field::content_type), c.type);
    }

    // Does by hand what call() does, since that helper can preset only an ETag and this case needs
    // a Content-Type already set before the handler runs.
    Request r = makeRequest({"/web/app.js"});
    ResponseWriter w;
    w.Header().set(http::field::content_type, "application/x-custom");
    web_(w, r);
    EXPECT_EQ(collect(w).Header(http::field::content_type), "application/x-custom");
}

// Small files are kept in memory; what changes on disk must be what the next request gets.
TEST_F(FileServerTest, KeptSmallFileIsReadAnewOnceTheFileChanges) {
    // The first request gives the server the chance to keep the file; the second is the one whose
    // reply must come from memory, hence the check that it was not streamed.
    EXPECT_EQ(web({"/web/digits.txt"}).body, "0123456789");
    const Reply kept = web({"/web/digits.txt"});
    EXPECT_EQ(kept.body, "0123456789");
    EXPECT_FALSE(kept.streamed);

    // Same size, same modification time put back: only the change time tells.
    writeFile(root_ / "digits.txt", "9876543210");
    // Has to follow the write, which moves the modification time to the present. Afterwards size
    // and both parts of the time equal what the server saw before.
    setMtime(root_ / "digits.txt", kMtime, 500000000);
    EXPECT_EQ(web({"/web/digits.txt"}).body, "9876543210");

    // Replaced by a rename, as an upgrade of the front end does.
    writeFile(root_ / "digits.new", "abcdefghij");
    setMtime(root_ / "digits.new", kMtime, 500000000);
    // The time is set on the new file before the rename, so at no moment does the name lead to a
    // file with a different modification time. Size and time match the old file once more, but it
    // is a different file.
    fs::rename(root_ / "digits.new", root_ / "digits.txt");
    EXPECT_EQ(web({"/web/digits.txt"}).body, "abcdefghij");

    // Grown past what is kept: sent from the file, whole.
    const std::string big(100 << 10, 'z');
    // 100 << 10 is 102,400 bytes.
    writeFile(root_ / "digits.txt", big);
    const Reply grown = web({"/web/digits.txt"});
    EXPECT_EQ(grown.body, big);
    EXPECT_TRUE(grown.streamed);

    // Gone: not found, though it was kept.
    EXPECT_EQ(web({"/web/app.js"}).status, 200u);
    fs::remove(root_ / "app.js");
    EXPECT_EQ(web({"/web/app.js"}).status, 404u);

    // A range of a kept file comes from the file.
    const Reply range = web({"/web/plain", {{"Range", "bytes=0-3"}}});
    EXPECT_EQ(range.status, 206u);
    EXPECT_EQ(range.body, "just");
}

TEST_F(FileServerTest, WholeFileCarriesLengthLastModifiedAndAcceptRanges) {
    const Reply got = web({"/web/digits.txt"});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "0123456789");
    EXPECT_EQ(got.Header(http::field::content_length), "10");
    EXPECT_EQ(got.Header(http::field::last_modified), kMtimeText);
    EXPECT_EQ(got.Header(http::field::accept_ranges), "bytes");

    // A HEAD reply announces the length of the body that a GET would bring, here 10, but neither
    // holds nor streams one.
    const Reply head = web({"/web/digits.txt", {}, http::verb::head});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_FALSE(head.streamed);
    EXPECT_EQ(head.Header(http::field::content_length), "10");

    const Reply empty = web({"/web/empty"});
    EXPECT_EQ(empty.status, 200);
    // Header gives "" for an absent field, so comparing with "0" also proves that the length is
    // sent for an empty file.
    EXPECT_EQ(empty.Header(http::field::content_length), "0");
    EXPECT_EQ(empty.body, "");

    // The file's modification time is 0, the epoch itself, which counts as no known time, so no
    // date is sent.
    EXPECT_FALSE(web({"/web/epoch.txt"}).Has(http::field::last_modified));
}

TEST_F(FileServerTest, AnswersRangesAsPartsOrRefusesThem) {
    struct Case {
        const char* name;
        std::string range;
        unsigned status;
        std::string body;
        std::string content_range;
    };
    const Case cases[] = {
        {"single", "bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"suffix", "bytes=-3", 206, "789", "bytes 7-9/10"},
        {"open end", "bytes=7-", 206, "789", "bytes 7-9/10"},
        {"end clipped", "bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"more than the file in sum: whole file", "bytes=0-9,0-9", 200, "0123456789", ""},
        {"no overlap", "bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"malformed", "bytes=x-", 416, "invalid range\n", ""},
        {"other unit", "lines=1-2", 416, "invalid range\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply got = web({"/web/digits.txt", {{"Range", c.range}}});
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.Header(http::field::content_range), c.content_range);
        if (c.status == 206) {
            // A range is sent from the file even when the whole file is small enough to be kept in
            // memory.
            EXPECT_TRUE(got.streamed);
            EXPECT_EQ(got.Header(http::field::content_length), std::to_string(c.body.size()));
            EXPECT_EQ(got.Header(http::field::content_type), "text/plain; charset=utf-8");
        }
        if (c.status == 416) {
            EXPECT_EQ(got.Header(http::field::content_type), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(FileServerTest, SeveralRangesMakeAMultipartBodyWithARandomBoundary) {
    // The space after the comma is deliberate: it must not make the range list malformed.
    const Call call{"/web/digits.txt", {{"Range", "bytes=0-1, 5-6"}}};
    const Reply got = web(call);
    ASSERT_EQ(got.status, 206);
    const std::string type = got.Header(http::field::content_type);
    // The boundary is random, so it is taken from the header first and the expected body is then
    // built around it. An empty one stops the test, as the comparison would say nothing.
    const std::string b = boundaryOf(type);
    ASSERT_FALSE(b.empty()) << type;
    EXPECT_EQ(got.body, "--" + b +
                            "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n01\r\n--" +
                            b +
                            "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\n\r\n56\r\n--" +
                            b + "--\r\n");
    EXPECT_EQ(got.Header(http::field::content_length), std::to_string(got.body.size()));
    EXPECT_FALSE(got.Has(http::field::content_range));

    // The same call again must differ in its type, which can only be the boundary, drawn anew for
    // each reply.
    EXPECT_NE(web(call).Header(http::field::content_type), type);

    Call head = call;
    head.method = http::verb::head;
    const Reply h = web(head);
    EXPECT_EQ(h.status, 206);
    EXPECT_EQ(h.body, "");
    // This reply has a boundary of its own, yet its length equals that of the GET because
    // boundaries have a fixed size.
    EXPECT_EQ(h.Header(http::field::content_length), std::to_string(got.body.size()));
}

TEST_F(FileServerTest, ConditionalRequestsDecideInTheOrderOfTheirPrecedence) {
    // One second on either side of the file's time, the smallest step an HTTP date can express.
    const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
    const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
    struct Case {
        const char* name;
        http::verb method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> etag;
        unsigned status;
    };
    const auto get = http::verb::get;
    const auto head = http::verb::head;
    const auto post = http::verb::post;
    // If-Match is decided before If-Unmodified-Since, and either can end in 412; then comes
    // If-None-Match before If-Modified-Since, and last If-Range, which only chooses between the
    // part (206) and the whole file (200). A date that cannot be read counts as no condition.
    // Dates compare by whole seconds, so the file's extra half second does not make it newer than
    // its own Last-Modified. A weak tag is enough for If-None-Match but never for If-Match or
    // If-Range.
    const Case cases[] = {
        {"modified since: same second", get, {{"If-Modified-Since", kMtimeText}}, {}, 304},
        {"modified since: later", get, {{"If-Modified-Since", after}}, {}, 304},
        {"modified since: earlier", get, {{"If-Modified-Since", before}}, {}, 200},
        {"modified since: HEAD", head, {{"If-Modified-Since", kMtimeText}}, {}, 304},
        {"modified since: other methods ignore it",
         post,
         {{"If-Modified-Since", kMtimeText}},
         {},
         200},
        {"modified since: obsolete RFC 850 date",
         get,
         {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
         {},
         304},
        {"modified since: asctime date",
         get,
         {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}},
         {},
         304},
        {"modified since: names in any case",
         get,
         {{"If-Modified-Since", "sun, 06 NOV 1994 08:49:37 GMT"}},
         {},
         304},
        {"modified since: not a date", get, {{"If-Modified-Since", "yesterday"}}, {}, 200},
        {"modified since: no such day",
         get,
         {{"If-Modified-Since", "Thu, 31 Feb 1994 08:49:37 GMT"}},
         {},
         200},
        {"modified since: trailing text",
         get,
         {{"If-Modified-Since", std::string(kMtimeText) + " x"}},
         {},
         200},
        {"modified since: other zone",
         get,
         {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 UTC"}},
         {},
         200},
        {"none match star: GET", get, {{"If-None-Match", "*"}}, {}, 304},
        {"none match star: POST", post, {{"If-None-Match", "*"}}, {}, 412},
        {"none match overrides modified since",
         get,
         {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kMtimeText}},
         {},
         200},
        {"none match: same tag", get, {{"If-None-Match", "\"v1\""}}, "\"v1\"", 304},
        {"none match: weak tag matches weakly",
         get,
         {{"If-None-Match", "W/\"v1\""}},
         "\"v1\"",
         304},
        {"none match: tag in a list", get, {{"If-None-Match", "\"v2\", \"v1\""}}, "\"v1\"", 304},
        {"none match: other tag", get, {{"If-None-Match", "\"v2\""}}, "\"v1\"", 200},
        {"match star", get, {{"If-Match", "*"}}, {}, 200},
        {"match without a tag of our own", get, {{"If-Match", "\"a\""}}, {}, 412},
        {"match: same tag", get, {{"If-Match", "\"v1\""}}, "\"v1\"", 200},
        {"match: tag in a list", get, {{"If-Match", "\"v2\",\"v1\""}}, "\"v1\"", 200},
        {"match: weak tag never matches strongly", get, {{"If-Match", "W/\"v1\""}}, "\"v1\"", 412},
        {"unmodified since: earlier", get, {{"If-Unmodified-Since", before}}, {}, 412},
        {"unmodified since: same second", get, {{"If-Unmodified-Since", kMtimeText}}, {}, 200},
        {"unmodified since: not a date", get, {{"If-Unmodified-Since", "soon"}}, {}, 200},
        {"match overrides unmodified since",
         get,
         {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
         {},
         200},
        {"412 before 304", get, {{"If-Unmodified-Since", before}, {"If-None-Match", "*"}}, {}, 412},
        {"range if same date", get, {{"Range", "bytes=0-1"}, {"If-Range", kMtimeText}}, {}, 206},
        {"range if other date", get, {{"Range", "bytes=0-1"}, {"If-Range", before}}, {}, 200},
        {"range if same tag", get, {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, "\"v1\"", 206},
        {"range if weak tag",
         get,
         {{"Range", "bytes=0-1"}, {"If-Range", "W/\"v1\""}},
         "\"v1\"",
         200},
        {"range if tag without one of our own",
         get,
         {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
         {},
         200},
        {"range if garbage", get, {{"Range", "bytes=0-1"}, {"If-Range", "garbage"}}, {}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply got = web({"/web/digits.txt", c.headers, c.method}, c.etag);
        EXPECT_EQ(got.status, c.status);
        // Neither status may carry any of the file, nor leave one attached to the reply to be
        // sent.
        if (c.status == 304 || c.status == 412) {
            EXPECT_EQ(got.body, "");
            EXPECT_FALSE(got.streamed);
        }
    }
}

TEST_F(FileServerTest, NotModifiedDropsRepresentationHeaders) {
    const Reply plain = web({"/web/digits.txt", {{"If-Modified-Since", kMtimeText}}});
    EXPECT_EQ(plain.status, 304);
    EXPECT_FALSE(plain.Has(http::field::content_type));
    EXPECT_FALSE(plain.Has(http::field::content_length));
    EXPECT_EQ(plain.Header(http::field::last_modified), kMtimeText);

    // With a tag on the reply the client has its validator, so Last-Modified is dropped too; the
    // untagged reply above must keep it as the only one.
    const Reply tagged = web({"/web/digits.txt", {{"If-None-Match", "\"v1\""}}}, "\"v1\"");
    EXPECT_EQ(tagged.status, 304);
    EXPECT_FALSE(tagged.Has(http::field::last_modified));
    EXPECT_EQ(tagged.Header(http::field::etag), "\"v1\"");
}

TEST_F(FileServerTest, ServeFileServesTheNamedFileWhateverThePath) {
    const std::string index = (root_ / "index.html").string();
    struct Case {
        const char* name;
        std::string path;
        std::string file;
        unsigned status;
        std::string body_or_location;
    };
    // The file is fixed, yet the request path still matters: a ".." element in it is refused with
    // 400 before anything is served, with a backslash counting as a separator too. "a..b" is
    // harmless because its dots are only part of an element. The path also decides the redirects:
    // one ending in /index.html goes to "./", and a directory asked for without a final slash goes
    // to the same name with one.
    const Case cases[] = {
        {"page address", "/web/init", index, 200, "<html>index</html>\n"},
        {"path with dots that are not an element", "/web/a..b", index, 200, "<html>index</html>\n"},
        {"path ending in index.html", "/web/x/index.html", index, 301, "./"},
        {"directory with a final slash in the path", "/channel/", root_.string(), 200,
         "<html>index</html>\n"},
        {"directory without it", "/channel", root_.string(), 301, "channel/"},
        {"missing", "/channel", (root_ / "none").string(), 404, "404 page not found\n"},
        {"dot-dot element", "/channel/../x", index, 400, "invalid URL path\n"},
        {"dot-dot between backslashes", "/channel\\..\\x", index, 400, "invalid URL path\n"},
        {"path is only dot-dot", "..", index, 400, "invalid URL path\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.file;
        // Capturing by reference is fine here because call() runs the handler and collects the
        // reply before the string goes out of scope.
        const Handler h = [&file](ResponseWriter& w, Request& r) {
            platform::ServeFile(w, r, file);
        };
        const Reply got = call(h, {c.path});
        EXPECT_EQ(got.status, c.status);
        // One column serves both kinds of case: a redirect is judged by its Location, all others
        // by their body.
        EXPECT_EQ(got.status == 301 ? got.Header(http::field::location) : got.body,
                  c.body_or_location);
    }
}

}  // namespace
