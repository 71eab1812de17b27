#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"
#include "platform/http/handler.hpp"

namespace platform {

// One satisfiable byte range of a representation.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;

    // The Content-Range value for this range of a representation of size bytes.
    std::string ContentRange(std::int64_t size) const;
    bool operator==(const ByteRange&) const = default;
};

enum class RangeStatus {
    kOk,         // ranges holds what to send; empty when no Range was asked for
    kInvalid,    // the header is malformed
    kNoOverlap,  // every range starts at or past the end
};

struct RangeRequest {
    RangeStatus status = RangeStatus::kOk;
    std::vector<ByteRange> ranges;
};

// Parses a Range header value against a representation of size bytes. Ranges that start past
// the end are dropped; ends past the end are clipped; a suffix longer than the representation
// covers all of it.
RangeRequest ParseRange(std::string_view header, std::int64_t size);

// The text a client is told when its Range header cannot be served.
std::string_view RangeErrorText(RangeStatus status);

std::int64_t SumRangesSize(const std::vector<ByteRange>& ranges);

// 60 random hex digits, to separate the parts of a multipart body.
std::string RandomBoundary();

// A multipart/byteranges body (RFC 7233 §4.1). Each part's head is made as the part is sent
// and its bytes go from the file, so that the body is never held whole.
struct Multipart {
    UniqueFd fd;
    std::vector<ByteRange> ranges;
    std::string ctype;
    std::int64_t size = 0;
    std::string boundary = RandomBoundary();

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

}  // namespace platform
