#include "platform/http/serve_mux.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/http/url.hpp"

namespace platform {

namespace {

// A redirect to path on this server; the query goes along, since it is none of the router's
// business.
void redirectTo(ResponseWriter& w, Request& r, std::string_view path) {
    std::string url = EscapePath(path);
    if (!r.raw_query.empty()) {
        url += '?';
        url += r.raw_query;
    }
    Redirect(w, r, url, 301);
}

}  // namespace

void ServeMux::Handle(std::string pattern, Handler handler) {
    if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
    if (pattern[0] != '/') throw std::invalid_argument("http: host patterns are not supported");
    if (!handler) throw std::invalid_argument("http: nil handler");
    if (patterns_.contains(pattern)) {
        throw std::invalid_argument("http: multiple registrations for " + pattern);
    }
    const bool subtree = pattern.back() == '/';
    const auto [it, inserted] = patterns_.emplace(pattern, std::move(handler));
    if (!subtree) return;
    // After every longer or equally long pattern, so that the longest prefix is met first.
    const auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                                 [&](const auto* e) { return e->first.size() < pattern.size(); });
    subtrees_.insert(at, &*it);
}

std::vector<std::string> ServeMux::Patterns() const {
    std::vector<std::string> out;
    for (const auto& [pattern, handler] : patterns_) out.push_back(pattern);
    std::sort(out.begin(), out.end());
    return out;
}

const std::pair<const std::string, Handler>* ServeMux::match(std::string_view path) const {
    if (const auto it = patterns_.find(path); it != patterns_.end()) return &*it;
    for (const auto* e : subtrees_) {
        if (path.starts_with(e->first)) return e;
    }
    return nullptr;
}

bool ServeMux::shouldRedirectToSubtree(std::string_view path) const {
    if (path.empty() || path.back() == '/' || patterns_.contains(path)) return false;
    std::string with_slash;
    with_slash.reserve(path.size() + 1);
    with_slash.append(path);
    with_slash += '/';
    return patterns_.contains(with_slash);
}

std::string_view ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
    // "*" names the server itself, not a resource; only OPTIONS may use it (RFC 7230 section
    // 5.3.4).
    if (r.msg.target() == "*") {
        if (r.msg.version() >= 11) w.Header().set(http::field::connection, "close");
        w.WriteHeader(400);
        return {};
    }

    // A CONNECT target names a host and port, not a path, so it is never cleaned.
    if (r.msg.method_string() == "CONNECT") {
        if (shouldRedirectToSubtree(r.path)) {
            redirectTo(w, r, r.path + "/");
            return {};
        }
    } else {
        const bool clean = IsCleanPath(r.path);
        const std::string cleaned = clean ? std::string() : CleanPath(r.path);
        const std::string_view path = clean ? std::string_view(r.path) : cleaned;
        if (shouldRedirectToSubtree(path)) {
            redirectTo(w, r, std::string(path) + "/");
            return {};
        }
        if (!clean) {
            redirectTo(w, r, path);
            return {};
        }
    }

    const auto* e = match(r.path);
    if (!e) {
        NotFound(w, r);
        return {};
    }
    r.pattern = e->first;
    e->second(w, r);
    return e->first;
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
