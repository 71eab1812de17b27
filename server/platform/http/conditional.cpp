/*
 * Decides from a request's conditional headers whether a reply can end early with 304 or 412, and
 * whether its Range header still counts. Each condition has a check that yields a Cond, and
 * CheckPreconditions runs them in order, writing the status itself when one settles the reply.
 * Entity tags are compared with the ETag already in the reply's headers, so a handler has to set
 * it before asking; dates are compared with the ModTime it passes.
 */
#include "platform/http/conditional.hpp"

#include "platform/http/date.hpp"
#include "platform/http/header_value.hpp"

namespace platform {

namespace {

// A missing header and an empty one both come back empty, so the checks treat them alike. The view
// points into the request and is good only while that field stays unchanged.
std::string_view requestHeader(const Request& r, http::field f) {
    const auto it = r.msg.find(f);
    return it == r.msg.end() ? std::string_view{} : std::string_view(it->value());
}

bool isGetOrHead(const Request& r) {
    const auto m = r.msg.method_string();
    return m == "GET" || m == "HEAD";
}

// kNone means that the condition does not apply, which lets a weaker one be tried in its place;
// kTrue and kFalse are verdicts.
enum class Cond { kNone, kTrue, kFalse };

// An entity tag at the start of s and the text after it; an empty tag if s does not start
// with a well-formed one (RFC 7232 §2.3).
std::pair<std::string_view, std::string_view> scanEtag(std::string_view s) {
    s = TrimSpace(s);
    const std::size_t start = s.starts_with("W/") ? 2 : 0;
    // The shortest tag is a pair of quotes. For W/"a", "b" start is 2, the closing quote is at
    // index 4, and the result is W/"a" with , "b" left over.
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

// Equal weak tags still fail: W/"a" against W/"a" is false, since the first character must be a
// quote.
bool etagStrongMatch(std::string_view a, std::string_view b) {
    return a == b && !a.empty() && a.front() == '"';
}

bool etagWeakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    // A reply without an ETag matches no scanned tag, as a scanned one keeps at least its two
    // quotes.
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
    // A "*" is accepted before any comparison, so it holds even when the reply has no ETag.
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
    // A date that cannot be parsed counts as no condition at all, rather than as a failed one.
    if (!t) return Cond::kNone;
    // A change at 10.7 s has sec 10, so a client that sends back second 10 still counts as up to
    // date.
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
    // The date must be equal, not merely as late, for parts to be joined safely to what the client
    // holds. Text that is neither a tag nor a date gives kFalse, which leads to a full reply.
    return t && *t == mt.sec ? Cond::kTrue : Cond::kFalse;
}

}  // namespace

void SetLastModified(ResponseWriter& w, const ModTime& mt) {
    if (!mt.Unknown()) w.Header().set(http::field::last_modified, FormatHttpDate(mt.sec));
}

void WriteNotModified(ResponseWriter& w) {
    auto& h = w.Header();
    h.erase(http::field::content_type);
    h.erase(http::field::content_length);
    h.erase(http::field::content_encoding);
    // Last-Modified stays only when there is no ETag to identify the representation.
    if (!replyEtag(w).empty()) h.erase(http::field::last_modified);
    w.WriteHeader(304);
}

// RFC 7232 §6 gives the order.
std::pair<bool, std::string_view> CheckPreconditions(ResponseWriter& w, const Request& r,
                                                     const ModTime& mt) {
    Cond c = checkIfMatch(w, r);
    // The date is consulted only when If-Match is absent; a tag that matched is not overruled by
    // it.
    if (c == Cond::kNone) c = checkIfUnmodifiedSince(r, mt);
    if (c == Cond::kFalse) {
        w.WriteHeader(412);
        return {true, {}};
    }
    switch (checkIfNoneMatch(w, r)) {
        case Cond::kFalse:
            if (isGetOrHead(r)) {
                WriteNotModified(w);
            } else {
                w.WriteHeader(412);
            }
            return {true, {}};
        // If-Modified-Since counts only without If-None-Match, so a tag that differs brings a full
        // reply even if the date looks unchanged.
        case Cond::kNone:
            if (checkIfModifiedSince(r, mt) == Cond::kFalse) {
                WriteNotModified(w);
                return {true, {}};
            }
            break;
        case Cond::kTrue:
            break;
    }
    std::string_view range = requestHeader(r, http::field::range);
    // Without If-Range the check gives kNone and the range stands. The view returned points into
    // r.
    if (!range.empty() && checkIfRange(w, r, mt) == Cond::kFalse) range = {};
    return {false, range};
}

bool NotModifiedSince(const Request& r, const ModTime& mt) {
    // Looks at If-Modified-Since alone; entity tags play no part here, and a missing or unreadable
    // date gives false.
    return checkIfModifiedSince(r, mt) == Cond::kFalse;
}

}  // namespace platform
