#include "platform/http.hpp"

namespace platform {

void Error(ResponseWriter& w, std::string_view text, unsigned status) {
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.Header().set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    w.Write(text);
    w.Write("\n");
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

}  // namespace platform

namespace platform {

void Redirect(ResponseWriter& w, Request&, std::string_view url, unsigned code) {
    w.Header().set(http::field::location, url);
    w.WriteHeader(code);
}

}  // namespace platform
