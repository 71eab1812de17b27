/*
 * Checks the two ways of finding a content type: from a file extension, and from the leading bytes
 * of the data. Both tests run a table of inputs through one function and compare the whole
 * returned string, charset included. The lookups differ when nothing fits: an unknown extension
 * gives an empty string, while byte detection still names a general type, text or binary.
 */
#include "platform/http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TypeByExtension, KnowsWebTypesInAnyCase) {
    struct Case {
        std::string ext;
        std::string type;
    };
    // The extension is expected with its dot, so "js" finds nothing while ".js" does. Case is
    // ignored, as ".HTM" and ".JPG" show.
    const Case cases[] = {
        {".html", "text/html; charset=utf-8"},
        {".HTM", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".JPG", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".mp4", "video/mp4"},
        {".nope", ""},
        {"", ""},
        {"js", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(platform::TypeByExtension(c.ext), c.type);
    }
}

TEST(DetectContentType, FollowsTheSniffingSignatures) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        // Held as std::string because a signature may contain NUL bytes. Rows with a NUL use the s
        // suffix, which keeps the literal's full length; a plain literal would end at its first
        // NUL.
        std::string data;
        std::string type;
    };
    // A hex escape takes in every hex digit after it, so the wasm row spells its "a" as \x61 and
    // the mp4 row breaks the literal before "ftyp". In the mp4 row the first four bytes hold the
    // box size, 0x18 or 24: 4 for the size, 8 for "ftypmp42", 4 zeros and 8 for "mp42isom". The
    // last row puts its control byte at index 512, just past the window, so the data still counts
    // as text.
    const Case cases[] = {
        {"empty", "", "text/plain; charset=utf-8"},
        {"binary", "\x01\x02\x03", "application/octet-stream"},
        {"text with escape and form feed", "a\x1b\x0c b", "text/plain; charset=utf-8"},
        {"html in mixed case", "<HtMl><bOdY>blah</body></html>", "text/html; charset=utf-8"},
        {"html after white space", " \t\r\n<!DOCTYPE HTML>", "text/html; charset=utf-8"},
        {"comment", "<!-- x -->", "text/html; charset=utf-8"},
        {"tag followed by a space", "<p class=x>", "text/html; charset=utf-8"},
        {"tag not ended", "<htmlx>", "text/plain; charset=utf-8"},
        {"tag at the very end", "<html", "text/plain; charset=utf-8"},
        {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"pdf", "%PDF-1.4", "application/pdf"},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-16be mark", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
        {"utf-16le mark", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
        {"utf-8 mark", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        {"png", "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"gif", "GIF89a...", "image/gif"},
        {"bmp", "BM....", "image/bmp"},
        {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 ", "image/webp"},
        {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
        {"mp3", "ID3\x03", "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"wave", "RIFF\x01\x02\x03\x04WAVEfmt ", "audio/wave"},
        {"mp4",
         "\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00"
         "mp42isom<\x06t\xbfmdat"s,
         "video/mp4"},
        {"webm", "\x1A\x45\xDF\xA3", "video/webm"},
        {"embedded open type", std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
        {"ttf", "\x00\x01\x00\x00\x00"s, "font/ttf"},
        {"otf", "OTTO", "font/otf"},
        {"woff", "wOFF", "font/woff"},
        {"woff2", "wOF2", "font/woff2"},
        {"gzip", "\x1F\x8B\x08", "application/x-gzip"},
        {"zip", "PK\x03\x04", "application/zip"},
        {"wasm", "\x00\x61sm\x01\x00\x00\x00"s, "application/wasm"},
        {"only the first 512 bytes count", std::string(512, 'a') + "\x01",
         "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::DetectContentType(c.data), c.type);
    }
}

}  // namespace
