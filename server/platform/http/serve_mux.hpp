#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform {

// A path router of exact patterns and subtree patterns (ending in "/"): an exact pattern
// matches only its own path, otherwise the longest subtree pattern that prefixes the path wins.
// A path that is not clean is redirected to its clean form, and the root of a subtree named
// without its final slash to the subtree, both keeping the query. Register every pattern before
// serving: Handle is not safe to call while ServeHTTP runs.
class ServeMux {
  public:
    // Throws std::invalid_argument for an empty pattern, an empty handler or a pattern that is
    // already registered.
    void Handle(std::string pattern, Handler handler);
    // Returns the pattern whose handler answered, or empty when the router answered itself (a
    // redirect, no pattern matched): a name from a small fixed set, for counting requests.
    std::string_view ServeHTTP(ResponseWriter& w, Request& r) const;
    // Every pattern registered, in byte order.
    std::vector<std::string> Patterns() const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };

    // The pattern that matches path, with its handler, or nullptr.
    const std::pair<const std::string, Handler>* match(std::string_view path) const;
    bool shouldRedirectToSubtree(std::string_view path) const;

    std::unordered_map<std::string, Handler, Hash, std::equal_to<>> patterns_;
    // Subtree patterns, longest first, each as its entry in patterns_.
    std::vector<const std::pair<const std::string, Handler>*> subtrees_;
};

// Removes prefix from the request's path (and its escaped form) before calling h; a path without
// the prefix is answered 404.
Handler StripPrefix(std::string prefix, Handler h);

}  // namespace platform
