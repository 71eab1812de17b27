#include "platform/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/http/date.hpp"
#include "platform/http/header_value.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/url.hpp"
#include "platform/http_range.hpp"

namespace platform {
namespace {

constexpr std::string_view kIndexPage = "/index.html";

// The last element of a slash-separated path, final slashes ignored.
std::string baseName(std::string_view p) {
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    const auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string_view extension(std::string_view name) {
    for (std::size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i) {
        if (name[i - 1] == '.') return name.substr(i - 1);
    }
    return {};
}

// A relative URL reference for path: bytes outside the path characters of RFC 3986 §3.3
// are escaped, and a first segment with a colon is guarded so that it cannot read as a scheme.
std::string urlPath(std::string_view path) {
    std::string out = EscapePath(path);
    const std::string_view first(out.data(), std::min(out.find('/'), out.size()));
    if (!out.starts_with('/') && first.find(':') != std::string_view::npos) out.insert(0, "./");
    return out;
}

std::string_view requestHeader(const Request& r, http::field f) {
    const auto it = r.msg.find(f);
    return it == r.msg.end() ? std::string_view{} : std::string_view(it->value());
}

bool isGetOrHead(const Request& r) {
    const auto m = r.msg.method_string();
    return m == "GET" || m == "HEAD";
}

struct ModTime {
    std::int64_t sec = 0;
    long nsec = 0;
    // The epoch stands for "unknown", as a file system gives it to files without a real time.
    bool Unknown() const { return sec == 0 && nsec == 0; }
};

enum class Cond { kNone, kTrue, kFalse };

// An entity tag at the start of s and the text after it; an empty tag if s does not start
// with a well-formed one (RFC 7232 §2.3).
std::pair<std::string_view, std::string_view> scanEtag(std::string_view s) {
    s = TrimSpace(s);
    const std::size_t start = s.starts_with("W/") ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

bool etagStrongMatch(std::string_view a, std::string_view b) {
    return a == b && !a.empty() && a.front() == '"';
}

bool etagWeakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

std::string_view replyEtag(ResponseWriter& w) {
    const auto it = w.Header().find(http::field::etag);
    return it == w.Header().end() ? std::string_view{} : std::string_view(it->value());
}

// Whether a list of entity tags holds "*" or a tag that match accepts. The list is read up to
// its first malformed member.
template <typename Match>
bool etagListMatches(std::string_view list, Match match) {
    while (true) {
        list = TrimSpace(list);
        if (list.empty()) return false;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return true;
        const auto [tag, rest] = scanEtag(list);
        if (tag.empty()) return false;
        if (match(tag)) return true;
        list = rest;
    }
}

Cond checkIfMatch(ResponseWriter& w, const Request& r) {
    const auto im = requestHeader(r, http::field::if_match);
    if (im.empty()) return Cond::kNone;
    const auto own = replyEtag(w);
    return etagListMatches(im, [&](std::string_view tag) { return etagStrongMatch(tag, own); })
               ? Cond::kTrue
               : Cond::kFalse;
}

Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
    const auto inm = requestHeader(r, http::field::if_none_match);
    if (inm.empty()) return Cond::kNone;
    const auto own = replyEtag(w);
    return etagListMatches(inm, [&](std::string_view tag) { return etagWeakMatch(tag, own); })
               ? Cond::kFalse
               : Cond::kTrue;
}

// The Last-Modified header has whole seconds, so the comparisons drop the fraction.
Cond checkIfUnmodifiedSince(const Request& r, const ModTime& mt) {
    const auto ius = requestHeader(r, http::field::if_unmodified_since);
    if (ius.empty() || mt.Unknown()) return Cond::kNone;
    const auto t = ParseHttpDate(ius);
    if (!t) return Cond::kNone;
    return mt.sec <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfModifiedSince(const Request& r, const ModTime& mt) {
    if (!isGetOrHead(r)) return Cond::kNone;
    const auto ims = requestHeader(r, http::field::if_modified_since);
    if (ims.empty() || mt.Unknown()) return Cond::kNone;
    const auto t = ParseHttpDate(ims);
    if (!t) return Cond::kNone;
    return mt.sec <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond checkIfRange(ResponseWriter& w, const Request& r, const ModTime& mt) {
    if (!isGetOrHead(r)) return Cond::kNone;
    const auto ir = requestHeader(r, http::field::if_range);
    if (ir.empty()) return Cond::kNone;
    const auto tag = scanEtag(ir).first;
    if (!tag.empty()) return etagStrongMatch(tag, replyEtag(w)) ? Cond::kTrue : Cond::kFalse;
    const auto t = ParseHttpDate(ir);
    return t && *t == mt.sec ? Cond::kTrue : Cond::kFalse;
}

void setLastModified(ResponseWriter& w, const ModTime& mt) {
    if (!mt.Unknown()) w.Header().set(http::field::last_modified, FormatHttpDate(mt.sec));
}

// RFC 7232 §4.1: a 304 carries no representation metadata but what guides caches.
void writeNotModified(ResponseWriter& w) {
    auto& h = w.Header();
    h.erase(http::field::content_type);
    h.erase(http::field::content_length);
    h.erase(http::field::content_encoding);
    if (!replyEtag(w).empty()) h.erase(http::field::last_modified);
    w.WriteHeader(304);
}

// Evaluates the preconditions in the order of RFC 7232 §6. Returns true when the reply
// is complete (304 or 412); otherwise the Range header still to honour, empty if If-Range
// rules it out.
std::pair<bool, std::string_view> checkPreconditions(ResponseWriter& w, const Request& r,
                                                     const ModTime& mt) {
    Cond c = checkIfMatch(w, r);
    if (c == Cond::kNone) c = checkIfUnmodifiedSince(r, mt);
    if (c == Cond::kFalse) {
        w.WriteHeader(412);
        return {true, {}};
    }
    switch (checkIfNoneMatch(w, r)) {
        case Cond::kFalse:
            if (isGetOrHead(r)) {
                writeNotModified(w);
            } else {
                w.WriteHeader(412);
            }
            return {true, {}};
        case Cond::kNone:
            if (checkIfModifiedSince(r, mt) == Cond::kFalse) {
                writeNotModified(w);
                return {true, {}};
            }
            break;
        case Cond::kTrue:
            break;
    }
    std::string_view range = requestHeader(r, http::field::range);
    if (!range.empty() && checkIfRange(w, r, mt) == Cond::kFalse) range = {};
    return {false, range};
}

enum class OpenError { kNone, kNotExist, kPermission, kOther };

struct OpenedFile {
    UniqueFd fd;
    struct stat st {};

    bool IsDir() const { return S_ISDIR(st.st_mode); }
    ModTime Modified() const { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }
};

OpenError fromErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return OpenError::kNotExist;
        case EACCES:
        case EPERM:
            return OpenError::kPermission;
        default:
            return OpenError::kOther;
    }
}

// Opens name, a slash-separated path taken as rooted at dir. Cleaning it as a rooted path
// first leaves no ".." that could climb out of dir.
OpenError openBelow(const std::string& dir, std::string_view name, OpenedFile& out) {
    const std::string rel = Clean("/" + std::string(name));
    if (rel.find('\0') != std::string::npos) return OpenError::kOther;
    const std::string full = Clean((dir.empty() ? std::string(".") : dir) + "/" + rel);
    // Non-blocking, so that a FIFO in the tree cannot hold the connection's thread.
    UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fromErrno(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fromErrno(errno);
    out.fd = std::move(fd);
    out.st = st;
    return OpenError::kNone;
}

// Client texts in general words: never a system error text or a path.
void writeOpenError(ResponseWriter& w, OpenError e) {
    switch (e) {
        case OpenError::kNotExist:
            Error(w, "404 page not found", 404);
            return;
        case OpenError::kPermission:
            Error(w, "403 Forbidden", 403);
            return;
        default:
            Error(w, "500 Internal Server Error", 500);
            return;
    }
}

// A redirect relative to the request's own path, so that it stays right below a stripped
// prefix.
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.Header().set(http::field::location, location);
    w.WriteHeader(301);
}

void dirList(ResponseWriter& w, const OpenedFile& f) {
    UniqueFd dup(::openat(f.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* raw = dup ? ::fdopendir(dup.get()) : nullptr;
    if (!raw) {
        Error(w, "Error reading directory", 500);
        return;
    }
    dup.release();
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, &::closedir);

    struct Entry {
        std::string name;
        bool is_dir;
    };
    std::vector<Entry> entries;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) {
                Error(w, "Error reading directory", 500);
                return;
            }
            break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            is_dir = S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(name), is_dir});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });

    std::string body = "<pre>\n";
    for (const auto& e : entries) {
        const std::string name = e.is_dir ? e.name + "/" : e.name;
        body += "<a href=\"" + urlPath(name) + "\">" + HtmlEscape(name) + "</a>\n";
    }
    body += "</pre>\n";
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
    w.Write(body);
}

// Reads up to n bytes at offset, fewer at the end of the file; nullopt on a read error.
std::optional<std::string> readAt(int fd, std::int64_t offset, std::size_t n) {
    std::string buf(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t k = ::pread(fd, buf.data() + got, n - got, offset + static_cast<off_t>(got));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return std::nullopt;
        if (k == 0) break;
        got += static_cast<std::size_t>(k);
    }
    buf.resize(got);
    return buf;
}

std::string randomBoundary() {
    std::array<unsigned char, 30> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t k = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        got += static_cast<std::size_t>(k);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

// A multipart/byteranges body (RFC 7233 §4.1). Each part's head is made as the part is sent
// and its bytes go from the file, so that the body is never held whole.
struct Multipart {
    UniqueFd fd;
    std::vector<ByteRange> ranges;
    std::string ctype;
    std::int64_t size = 0;
    std::string boundary = randomBoundary();

    std::string Head(std::size_t i) const {
        return (i == 0 ? "--" : "\r\n--") + boundary +
               "\r\nContent-Range: " + ranges[i].ContentRange(size) + "\r\nContent-Type: " + ctype +
               "\r\n\r\n";
    }
    std::string Tail() const { return "\r\n--" + boundary + "--\r\n"; }

    std::uint64_t Length() const {
        std::uint64_t total = Tail().size();
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            total += Head(i).size() + static_cast<std::uint64_t>(ranges[i].length);
        }
        return total;
    }

    bool Write(BodySink& sink) const {
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (!sink.Write(Head(i)) ||
                !sink.WriteFile(fd.get(), static_cast<std::uint64_t>(ranges[i].start),
                                static_cast<std::uint64_t>(ranges[i].length))) {
                return false;
            }
        }
        return sink.Write(Tail());
    }
};

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, const ModTime& mt,
                  std::int64_t size, UniqueFd fd) {
    setLastModified(w, mt);
    const auto [done, range_header] = checkPreconditions(w, r, mt);
    if (done) return;

    std::string ctype;
    if (const auto it = w.Header().find(http::field::content_type); it != w.Header().end()) {
        ctype = std::string(it->value());
    } else {
        ctype = std::string(TypeByExtension(extension(name)));
        if (ctype.empty()) ctype = DetectContentType(readAt(fd.get(), 0, kSniffBytes).value_or(""));
        w.Header().set(http::field::content_type, ctype);
    }

    RangeRequest req = ParseRange(range_header, size);
    if (req.status != RangeStatus::kOk) {
        if (req.status == RangeStatus::kNoOverlap) {
            w.Header().set(http::field::content_range, "bytes */" + std::to_string(size));
        }
        Error(w, RangeErrorText(req.status), 416);
        return;
    }
    // More bytes asked for than the file holds: likely an attack or a confused client, so
    // the ranges are ignored.
    if (SumRangesSize(req.ranges) > size) req.ranges.clear();

    const bool head = r.msg.method() == http::verb::head;
    unsigned code = 200;
    std::int64_t offset = 0;
    std::int64_t send_size = size;
    std::shared_ptr<Multipart> multipart;
    if (req.ranges.size() == 1) {
        // RFC 7233 §4.1: one range is sent as itself, never as multipart.
        const auto& ra = req.ranges.front();
        offset = ra.start;
        send_size = ra.length;
        code = 206;
        w.Header().set(http::field::content_range, ra.ContentRange(size));
    } else if (req.ranges.size() > 1) {
        multipart =
            std::make_shared<Multipart>(Multipart{UniqueFd(), std::move(req.ranges), ctype, size});
        send_size = static_cast<std::int64_t>(multipart->Length());
        code = 206;
        w.Header().set(http::field::content_type,
                       "multipart/byteranges; boundary=" + multipart->boundary);
    }

    w.Header().set(http::field::accept_ranges, "bytes");
    if (w.Header().find(http::field::content_encoding) == w.Header().end()) {
        w.Header().set(http::field::content_length, std::to_string(send_size));
    }
    w.WriteHeader(code);
    if (head) return;
    if (multipart) {
        multipart->fd = std::move(fd);
        w.SetStreamBody({static_cast<std::uint64_t>(send_size),
                         [multipart](BodySink& sink) { return multipart->Write(sink); }});
    } else if (send_size > 0) {
        w.SetFileBody({std::move(fd), static_cast<std::uint64_t>(offset),
                       static_cast<std::uint64_t>(send_size)});
    }
}

// Serves name below dir for r. With redirect, a request path's final slash is made to agree
// with what name is.
void serveFile(ResponseWriter& w, Request& r, const std::string& dir, std::string name,
               bool redirect) {
    // A relative redirect keeps working below a stripped prefix, where an absolute one would
    // not.
    if (r.path.ends_with(kIndexPage)) {
        localRedirect(w, r, "./");
        return;
    }

    OpenedFile f;
    if (const auto err = openBelow(dir, name, f); err != OpenError::kNone) {
        writeOpenError(w, err);
        return;
    }

    // The final slash of the request path must agree with what was found, so that relative
    // links inside the page resolve.
    const std::string& url = r.path;
    if (f.IsDir() && !url.ends_with('/')) {
        localRedirect(w, r, urlPath(baseName(url) + "/"));
        return;
    }
    if (redirect && !f.IsDir() && url.ends_with('/')) {
        localRedirect(w, r, urlPath("../" + baseName(url)));
        return;
    }

    if (f.IsDir()) {
        std::string index = name;
        while (index.ends_with('/')) index.pop_back();
        index += kIndexPage;
        OpenedFile ff;
        if (openBelow(dir, index, ff) == OpenError::kNone) {
            name = std::move(index);
            f = std::move(ff);
        }
    }

    if (f.IsDir()) {
        if (checkIfModifiedSince(r, f.Modified()) == Cond::kFalse) {
            writeNotModified(w);
            return;
        }
        setLastModified(w, f.Modified());
        dirList(w, f);
        return;
    }

    serveContent(w, r, baseName(Clean("/" + name)), f.Modified(), f.st.st_size, std::move(f.fd));
}

// Whether v has a ".." element between slashes or backslashes.
bool containsDotDot(std::string_view v) {
    if (v.find("..") == std::string_view::npos) return false;
    while (!v.empty()) {
        const auto sep = v.find_first_of("/\\");
        if (v.substr(0, sep) == "..") return true;
        if (sep == std::string_view::npos) break;
        v.remove_prefix(sep + 1);
    }
    return false;
}

}  // namespace

Handler FileServer(std::string root) {
    return [root = std::move(root)](ResponseWriter& w, Request& r) {
        if (!r.path.starts_with('/')) r.path.insert(0, "/");
        serveFile(w, r, root, Clean(r.path), true);
    };
}

void ServeFile(ResponseWriter& w, Request& r, const std::string& name) {
    // The request path is not used to find the file, but a caller may have built name from
    // it without care: refuse any ".." in it.
    if (containsDotDot(r.path)) {
        Error(w, "invalid URL path", 400);
        return;
    }
    const auto slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    serveFile(w, r, dir, file, false);
}

Handler StripPrefix(std::string prefix, Handler h) {
    if (prefix.empty()) return h;
    return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
        if (!r.path.starts_with(prefix) ||
            (!r.raw_path.empty() && !r.raw_path.starts_with(prefix))) {
            NotFound(w, r);
            return;
        }
        // The inner handler sees the shortened path; the caller gets its request back as it
        // was.
        struct Restore {
            Request& r;
            std::string path, raw_path;
            ~Restore() {
                r.path = std::move(path);
                r.raw_path = std::move(raw_path);
            }
        } restore{r, r.path, r.raw_path};
        r.path.erase(0, prefix.size());
        if (!r.raw_path.empty()) r.raw_path.erase(0, prefix.size());
        h(w, r);
    };
}

}  // namespace platform
