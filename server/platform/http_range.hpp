#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace platform
