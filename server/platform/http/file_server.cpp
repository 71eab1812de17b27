#include "platform/http/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/conditional.hpp"
#include "platform/http/range.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/url.hpp"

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

// The path of name, a slash-separated path taken as rooted at dir. Cleaning it as a rooted path
// first leaves no ".." that could climb out of dir. Empty for a name no file can have.
std::string pathBelow(const std::string& dir, std::string_view name) {
    const std::string rel = Clean("/" + std::string(name));
    if (rel.find('\0') != std::string::npos) return {};
    return Clean((dir.empty() ? std::string(".") : dir) + "/" + rel);
}

// Opens name below dir.
OpenError openBelow(const std::string& dir, std::string_view name, OpenedFile& out) {
    const std::string full = pathBelow(dir, name);
    if (full.empty()) return OpenError::kOther;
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

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

struct CachedFile {
    struct stat st {};
    std::string bytes;
};

// The front end's small files, kept in memory: a request for one costs a stat of its path and
// one send, where opening, sending and closing it cost four more system calls. An entry counts
// only while the file's identity, size, times and mode are unchanged, so a replaced, edited,
// renamed or re-permitted file is read anew. Only files that exist go in, so clients cannot
// grow it beyond the tree.
class SmallFileCache {
  public:
    static constexpr std::int64_t kMaxFileBytes = 64 << 10;
    static constexpr std::size_t kMaxBytes = 4 << 20;

    std::shared_ptr<const CachedFile> Find(const std::string& path, const struct stat& st) {
        const std::lock_guard lock(mu_);
        const auto it = files_.find(path);
        if (it == files_.end()) return nullptr;
        if (!sameFile(it->second->st, st)) {
            bytes_ -= it->second->bytes.size();
            files_.erase(it);
            return nullptr;
        }
        return it->second;
    }

    // Reads the regular file at path whole, if it is small and stays as it was while read.
    std::shared_ptr<const CachedFile> Load(const std::string& path) {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        auto file = std::make_shared<CachedFile>();
        if (!fd || ::fstat(fd.get(), &file->st) != 0 || !S_ISREG(file->st.st_mode) ||
            file->st.st_size > kMaxFileBytes) {
            return nullptr;
        }
        auto bytes = readAt(fd.get(), 0, static_cast<std::size_t>(file->st.st_size));
        struct stat after {};
        if (!bytes || ::fstat(fd.get(), &after) != 0 || !sameFile(file->st, after) ||
            bytes->size() != static_cast<std::size_t>(after.st_size)) {
            return nullptr;
        }
        file->bytes = std::move(*bytes);
        const std::lock_guard lock(mu_);
        if (bytes_ + file->bytes.size() > kMaxBytes) {
            files_.clear();
            bytes_ = 0;
        }
        if (const auto old = files_.find(path); old != files_.end()) {
            bytes_ -= old->second->bytes.size();
        }
        bytes_ += file->bytes.size();
        files_[path] = file;
        return file;
    }

  private:
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const CachedFile>> files_;
    std::size_t bytes_ = 0;
};

// Where a reply's bytes come from: an open file, or a file's bytes kept in memory.
struct Content {
    UniqueFd fd;
    std::shared_ptr<const CachedFile> cached;
};

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, const ModTime& mt,
                  std::int64_t size, Content content) {
    SetLastModified(w, mt);
    const auto [done, range_header] = CheckPreconditions(w, r, mt);
    if (done) return;

    std::string ctype;
    if (const auto it = w.Header().find(http::field::content_type); it != w.Header().end()) {
        ctype = std::string(it->value());
    } else {
        ctype = std::string(TypeByExtension(extension(name)));
        if (ctype.empty()) {
            ctype = content.cached
                        ? DetectContentType(
                              std::string_view(content.cached->bytes).substr(0, kSniffBytes))
                        : DetectContentType(readAt(content.fd.get(), 0, kSniffBytes).value_or(""));
        }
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
    // Too many ranges, or more bytes asked for than the file holds: likely an attack or a
    // confused client, so the ranges are ignored.
    if (!RangesWorthServing(req.ranges, size)) req.ranges.clear();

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
    if (content.cached) {
        // Ranges of a kept file are served from the file itself (below): one range or none.
        w.Write(std::string_view(content.cached->bytes)
                    .substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(send_size)));
    } else if (multipart) {
        multipart->fd = std::move(content.fd);
        w.SetStreamBody({static_cast<std::uint64_t>(send_size),
                         [multipart](BodySink& sink, const StreamBody::Wake&) {
                             return multipart->WriteNext(sink);
                         }});
    } else if (send_size > 0) {
        w.SetFileBody({std::move(content.fd), static_cast<std::uint64_t>(offset),
                       static_cast<std::uint64_t>(send_size)});
    }
}

// Serves a small regular file at name below dir from memory when it can; false when the
// request must be served from the file system instead.
bool serveKept(ResponseWriter& w, const Request& r, const std::string& dir, const std::string& name,
               SmallFileCache& cache) {
    // A request for ranges may ask for many, which are sent from the open file.
    if (r.msg.find(http::field::range) != r.msg.end()) return false;
    const std::string full = pathBelow(dir, name);
    struct stat st {};
    if (full.empty() || ::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > SmallFileCache::kMaxFileBytes || r.path.ends_with('/')) {
        return false;
    }
    auto kept = cache.Find(full, st);
    if (!kept) kept = cache.Load(full);
    if (!kept) return false;
    const ModTime mt{kept->st.st_mtim.tv_sec, kept->st.st_mtim.tv_nsec};
    serveContent(w, r, baseName(Clean("/" + name)), mt, kept->st.st_size, {.cached = kept});
    return true;
}

// Serves name below dir for r. With redirect, a request path's final slash is made to agree
// with what name is.
void serveFile(ResponseWriter& w, Request& r, const std::string& dir, std::string name,
               bool redirect, SmallFileCache* cache = nullptr) {
    // A relative redirect keeps working below a stripped prefix, where an absolute one would
    // not.
    if (r.path.ends_with(kIndexPage)) {
        localRedirect(w, r, "./");
        return;
    }
    if (cache && serveKept(w, r, dir, name, *cache)) return;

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
        if (NotModifiedSince(r, f.Modified())) {
            WriteNotModified(w);
            return;
        }
        SetLastModified(w, f.Modified());
        dirList(w, f);
        return;
    }

    serveContent(w, r, baseName(Clean("/" + name)), f.Modified(), f.st.st_size,
                 {.fd = std::move(f.fd)});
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
    return [root = std::move(root), cache = std::make_shared<SmallFileCache>()](ResponseWriter& w,
                                                                                Request& r) {
        if (!r.path.starts_with('/')) r.path.insert(0, "/");
        serveFile(w, r, root, Clean(r.path), true, cache.get());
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

}  // namespace platform
