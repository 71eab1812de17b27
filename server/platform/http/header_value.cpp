/*
 * Picks apart header values without copying: the views returned by TrimSpace and BearerToken point
 * into the caller's text and last only as long as it does.
 */
#include "platform/http/header_value.hpp"

#include <boost/beast/core/string.hpp>

namespace platform {

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool HasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        // Without a comma, substr takes the whole rest, so the last entry is compared too before
        // the loop ends.
        if (boost::beast::iequals(TrimSpace(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::string_view BearerToken(std::string_view authorization) {
    // The space belongs to the match, so "Bearerabc" is refused, and "Bearer " with nothing after
    // it gives an empty result.
    constexpr std::string_view kScheme = "Bearer ";
    // RFC 7235: the scheme is compared without regard to case.
    if (authorization.size() <= kScheme.size() ||
        !boost::beast::iequals(authorization.substr(0, kScheme.size()), kScheme)) {
        return {};
    }
    return authorization.substr(kScheme.size());
}

}  // namespace platform
