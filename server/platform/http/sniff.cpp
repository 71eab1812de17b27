/*
 * Finds a media type in one of two ways, by content or by file extension, each by a scan through a
 * constant table in which the first match wins. For content, at most the first kSniffBytes bytes
 * are kept and a second view without leading white space is made; each signature is then tested
 * against one of the two views by the check its kind selects. An extension is compared without
 * regard to case and its content is never looked at. The tables are fixed at compile time and
 * nothing else is shared, so calls from several threads do not affect each other.
 */
#include "platform/http/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform {
namespace {

using namespace std::string_view_literals;

// The built-in types of web files; text types carry their charset so that browsers need not
// guess it.
struct ExtType {
    std::string_view ext;
    std::string_view type;
};
// Keep each extension in lower case and with its dot: the lookup lowers only the caller's
// characters, so an entry with a capital could never match.
constexpr std::array kExtTypes{
    ExtType{".avif", "image/avif"},
    ExtType{".bmp", "image/bmp"},
    ExtType{".css", "text/css; charset=utf-8"},
    ExtType{".csv", "text/csv; charset=utf-8"},
    ExtType{".gif", "image/gif"},
    ExtType{".gz", "application/gzip"},
    ExtType{".htm", "text/html; charset=utf-8"},
    ExtType{".html", "text/html; charset=utf-8"},
    ExtType{".ico", "image/x-icon"},
    ExtType{".jpeg", "image/jpeg"},
    ExtType{".jpg", "image/jpeg"},
    ExtType{".js", "text/javascript; charset=utf-8"},
    ExtType{".json", "application/json"},
    ExtType{".map", "application/json"},
    ExtType{".md", "text/markdown; charset=utf-8"},
    ExtType{".mjs", "text/javascript; charset=utf-8"},
    ExtType{".mp3", "audio/mpeg"},
    ExtType{".mp4", "video/mp4"},
    ExtType{".ogg", "audio/ogg"},
    ExtType{".otf", "font/otf"},
    ExtType{".pdf", "application/pdf"},
    ExtType{".png", "image/png"},
    ExtType{".svg", "image/svg+xml"},
    ExtType{".tar", "application/x-tar"},
    ExtType{".ttf", "font/ttf"},
    ExtType{".txt", "text/plain; charset=utf-8"},
    ExtType{".wasm", "application/wasm"},
    ExtType{".wav", "audio/wav"},
    ExtType{".webm", "video/webm"},
    ExtType{".webmanifest", "application/manifest+json"},
    ExtType{".webp", "image/webp"},
    ExtType{".woff", "font/woff"},
    ExtType{".woff2", "font/woff2"},
    ExtType{".xml", "text/xml; charset=utf-8"},
    ExtType{".zip", "application/zip"},
};

constexpr bool isSpace(unsigned char b) {
    return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// The signatures of the WHATWG MIME sniffing standard, in its order of precedence.
enum class SigKind { kHtml, kMasked, kExact, kMp4, kText };

// For kMasked, mask must be at least as long as pattern, since matchMasked indexes both by the
// pattern's length. kMp4 and kText leave pattern empty because their checks are code.
struct Signature {
    SigKind kind;
    std::string_view pattern;
    std::string_view mask;  // kMasked only
    bool skip_space;        // kMasked only: match after leading white space
    std::string_view type;
};

constexpr Signature html(std::string_view tag) {
    return {SigKind::kHtml, tag, {}, false, "text/html; charset=utf-8"};
}
constexpr Signature exact(std::string_view pattern, std::string_view type) {
    return {SigKind::kExact, pattern, {}, false, type};
}
// Takes the mask before the pattern, the reverse of the order in Signature; both are string views,
// so swapped arguments would still compile.
constexpr Signature masked(std::string_view mask, std::string_view pattern, std::string_view type,
                           bool skip_space = false) {
    return {SigKind::kMasked, pattern, mask, skip_space, type};
}

// Order matters: kText must stay last, since "GIF89a" or "%PDF-" consists of bytes that also pass
// as text. A pattern holding a zero byte needs the sv suffix, because a plain literal converted to
// a string view ends at its first zero.
constexpr std::array kSignatures{
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
    exact("%PDF-"sv, "application/pdf"),
    exact("%!PS-Adobe-"sv, "application/postscript"),

    masked("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),

    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM"sv, "image/bmp"),
    exact("GIF87a"sv, "image/gif"),
    exact("GIF89a"sv, "image/gif"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),

    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "audio/aiff"),
    masked("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
    masked("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
    masked("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "video/avi"),
    masked("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
           "audio/wave"),
    Signature{SigKind::kMp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3"sv, "video/webm"),

    // 34 bytes of anything, then "LP".
    masked("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO"sv, "font/otf"),
    exact("ttcf"sv, "font/collection"),
    exact("wOFF"sv, "font/woff"),
    exact("wOF2"sv, "font/woff2"),

    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),

    exact("\x00\x61\x73\x6D"sv, "application/wasm"),

    Signature{SigKind::kText, {}, {}, false, "text/plain; charset=utf-8"},
};

bool matchHtml(std::string_view tag, std::string_view data) {
    // One byte beyond the tag is required, as the terminator is read below; content that is just
    // "<html" therefore fails here.
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 turns 'd' (0x64) into 'D' (0x44). It is done only where the tag has a
        // letter: the '1' of "<H1" (0x31) would become 0x11 and never match.
        if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
        if (b != static_cast<unsigned char>(tag[i])) return false;
    }
    // The tag must end there.
    const char next = data[tag.size()];
    // This keeps "<B" from claiming "<body>": the byte after the match is 'o', so the scan goes on
    // to "<BODY".
    return next == ' ' || next == '>';
}

bool matchMasked(const Signature& s, std::string_view data) {
    if (data.size() < s.pattern.size()) return false;
    // A zero mask byte lets any data byte through, but the pattern must then be zero there too.
    // That is how the four bytes after "RIFF" are ignored while "WAVE" or "AVI " after them is
    // still compared.
    for (std::size_t i = 0; i < s.pattern.size(); ++i) {
        const auto masked_byte =
            static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i]);
        if (masked_byte != static_cast<unsigned char>(s.pattern[i])) return false;
    }
    return true;
}

// Needs at least four bytes. The step through unsigned char stops a byte of 0x80 or more from
// being sign-extended over the others.
std::uint32_t bigEndian32(std::string_view d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
}

bool matchMp4(std::string_view data) {
    if (data.size() < 12) return false;
    const std::uint32_t box_size = bigEndian32(data);
    // The whole box must lie within the sniffed bytes, so one longer than kSniffBytes is not
    // recognised. Together with the multiple of 4, this keeps each four-byte step of the loop
    // inside data.
    if (data.size() < box_size || box_size % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // With a box size of 24, the brands at 8, 16 and 20 are compared, so a file whose major brand
    // is "isom" still matches through a compatible "mp41". A size of 0 or 8 leaves no brand to
    // check and gives false.
    for (std::size_t at = 8; at < box_size; at += 4) {
        if (at == 12) continue;  // the major brand's version
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are allowed, and so are bytes from
// 0x80 up, without checking that they form valid UTF-8. Empty data counts as text, so empty
// content is reported as text/plain.
bool looksLikeText(std::string_view data) {
    return std::none_of(data.begin(), data.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
    });
}

}  // namespace

std::string DetectContentType(std::string_view data) {
    // Cut before white space is skipped, so leading blanks use up the limit: a tag after 512
    // spaces is not seen.
    if (data.size() > kSniffBytes) data = data.substr(0, kSniffBytes);
    std::size_t first = 0;
    while (first < data.size() && isSpace(static_cast<unsigned char>(data[first]))) ++first;
    const std::string_view trimmed = data.substr(first);

    for (const auto& s : kSignatures) {
        bool hit = false;
        switch (s.kind) {
            case SigKind::kHtml:
                hit = matchHtml(s.pattern, trimmed);
                break;
            case SigKind::kMasked:
                // Only the "<?xml" entry sets skip_space; binary signatures must match from the
                // very first byte.
                hit = matchMasked(s, s.skip_space ? trimmed : data);
                break;
            case SigKind::kExact:
                hit = data.starts_with(s.pattern);
                break;
            case SigKind::kMp4:
                hit = matchMp4(data);
                break;
            case SigKind::kText:
                hit = looksLikeText(trimmed);
                break;
        }
        if (hit) return std::string(s.type);
    }
    return "application/octet-stream";
}

std::string_view TypeByExtension(std::string_view ext) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (const auto& e : kExtTypes) {
        // The four-iterator form also compares lengths, so ".htm" does not match ".html", and "js"
        // without its dot is unknown.
        if (std::equal(e.ext.begin(), e.ext.end(), ext.begin(), ext.end(),
                       [&](char known, char c) { return known == lower(c); })) {
            // The view points into a string literal, so it stays valid after the call.
            return e.type;
        }
    }
    return {};
}

}  // namespace platform
