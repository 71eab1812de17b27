#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/sys/fd.hpp"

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
// covers all of it. Parsing stops once more than kMaxRanges are kept, since so many are never
// served.
RangeRequest ParseRange(std::string_view header, std::int64_t size);

// The text a client is told when its Range header cannot be served.
std::string_view RangeErrorText(RangeStatus status);

std::int64_t SumRangesSize(const std::vector<ByteRange>& ranges);

// Past this many ranges, or this many ranges that overlap others, a request is served whole as if
// it had no Range: each part costs a head and a write, so a short header could ask for a
// reply many times the file's size in parts.
inline constexpr std::size_t kMaxRanges = 200;
inline constexpr std::size_t kMaxRangeOverlaps = 20;

// Whether ranges are worth sending as asked rather than the whole file: few enough, not
// overlapping much, and not adding up to more than the file.
bool RangesWorthServing(const std::vector<ByteRange>& ranges, std::int64_t size);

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

    // Writes the next part, or the end once every part has gone: a part at a time, so that a
    // client that reads slowly makes the server keep no more than one.
    StreamStep WriteNext(BodySink& sink) {
        if (sent == ranges.size())
            return sink.Write(Tail()) ? StreamStep::kEnd : StreamStep::kFailed;
        const std::size_t i = sent++;
        const bool ok = sink.Write(Head(i)) &&
                        sink.WriteFile(fd.get(), static_cast<std::uint64_t>(ranges[i].start),
                                       static_cast<std::uint64_t>(ranges[i].length));
        return ok ? StreamStep::kMore : StreamStep::kFailed;
    }

    std::size_t sent = 0;  // parts
};

}  // namespace platform
