/*
 * Parses Range headers into byte ranges clipped to the size of the content, and judges whether
 * serving them is worthwhile. ParseRange checks the syntax and stops collecting soon after
 * kMaxRanges, and RangesWorthServing then refuses a list that is too long, too large in sum or
 * overlaps too often. ContentRange and RandomBoundary supply the text for the replies. Offsets and
 * lengths are signed 64-bit numbers, so the arithmetic takes care not to overflow.
 */
#include "platform/http/range.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/http/header_value.hpp"
#include "platform/sys/random.hpp"

namespace platform {
namespace {

// A decimal integer with an optional sign, nothing else, within 64 bits.
std::optional<std::int64_t> parseInt(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Refuses an empty text and a lone sign alike.
    if (s.empty()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The magnitude of the most negative value; checked before each step, so that no number
    // wraps around to a small one.
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(kMax) + 1;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Asks whether v * 10 + digit would pass kLimit without computing it. With v at
        // 922337203685477580, a digit of 8 lands exactly on the limit and passes, while 9 is
        // refused.
        if (v > (kLimit - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    if (!negative && v > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    // The magnitude of the minimum does not fit a positive int64, so that one value is returned
    // directly instead of being negated.
    if (negative)
        return v == static_cast<std::uint64_t>(kMax) + 1 ? std::numeric_limits<std::int64_t>::min()
                                                         : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
}

}  // namespace

// The end in the header is inclusive, hence the minus one: start 0 and length 500 of 1000 give
// "bytes 0-499/1000".
std::string ByteRange::ContentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
}

// RFC 7233 §2.1.
RangeRequest ParseRange(std::string_view header, std::int64_t size) {
    RangeRequest out;
    if (header.empty()) return out;
    constexpr std::string_view kUnit = "bytes=";
    const auto invalid = [] { return RangeRequest{RangeStatus::kInvalid, {}}; };
    if (!header.starts_with(kUnit)) return invalid();
    header.remove_prefix(kUnit.size());

    // Remembers a range that starts past the end. It decides the status only if no other range
    // could be used.
    bool no_overlap = false;
    while (true) {
        const auto comma = header.find(',');
        const std::string_view one_range = TrimSpace(header.substr(0, comma));
        // Empty entries, as in "bytes=0-1,,5-6", are skipped and not treated as errors.
        if (!one_range.empty()) {
            const auto dash = one_range.find('-');
            if (dash == std::string_view::npos) return invalid();
            const std::string_view first = TrimSpace(one_range.substr(0, dash));
            const std::string_view last = TrimSpace(one_range.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                // A suffix length: the last N bytes.
                if (last.empty() || last.front() == '-') return invalid();
                auto n = parseInt(last);
                if (!n || *n < 0) return invalid();
                // A suffix longer than the content means all of it: for size 1000, "-200" starts
                // at 800, and "-5000" starts at 0.
                if (*n > size) n = size;
                r.start = size - *n;
                r.length = size - r.start;
                out.ranges.push_back(r);
            } else {
                const auto start = parseInt(first);
                if (!start || *start < 0) return invalid();
                if (*start >= size) {
                    no_overlap = true;
                } else {
                    r.start = *start;
                    if (last.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto end = parseInt(last);
                        if (!end || r.start > *end) return invalid();
                        // The end is inclusive and may lie past the content: "500-9999" of 1000
                        // bytes is cut to 999, which gives a length of 500.
                        if (*end >= size) end = size - 1;
                        r.length = *end - r.start + 1;
                    }
                    out.ranges.push_back(r);
                }
            }
        }
        // Stops at one range over the limit, which bounds the memory a long header can take and
        // still lets RangesWorthServing see that there were too many.
        if (comma == std::string_view::npos || out.ranges.size() > kMaxRanges) break;
        header.remove_prefix(comma + 1);
    }
    if (no_overlap && out.ranges.empty()) out.status = RangeStatus::kNoOverlap;
    return out;
}

std::string_view RangeErrorText(RangeStatus status) {
    return status == RangeStatus::kNoOverlap ? "invalid range: failed to overlap" : "invalid range";
}

std::int64_t SumRangesSize(const std::vector<ByteRange>& ranges) {
    // Saturates: many ranges of a huge file must not wrap around to a small sum.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t sum = 0;
    // The comparison subtracts instead of adding, so it cannot overflow itself as long as lengths
    // are not negative.
    for (const auto& r : ranges) sum = r.length > kMax - sum ? kMax : sum + r.length;
    return sum;
}

bool RangesWorthServing(const std::vector<ByteRange>& ranges, std::int64_t size) {
    if (ranges.size() > kMaxRanges || SumRangesSize(ranges) > size) return false;
    // Sorting a copy leaves the caller's ranges in the order the client asked for.
    std::vector<ByteRange> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    std::size_t overlaps = 0;
    std::int64_t end = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // Counts ranges that begin before the furthest end so far: of 0-99, 50-149 and 200-299
        // only the second does. Keeping the maximum matters when a short range lies inside a
        // longer one.
        if (i > 0 && sorted[i].start < end) ++overlaps;
        end = std::max(end, sorted[i].start + sorted[i].length);
    }
    return overlaps <= kMaxRangeOverlaps;
}

std::string RandomBoundary() {
    // Thirty bytes become 60 hex digits, within the 70 characters that MIME allows for a boundary.
    std::array<unsigned char, 30> bytes{};
    if (const auto filled = FillRandom(bytes.data(), bytes.size()); !filled) {
        throw std::system_error(filled.error().code, "getrandom");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

}  // namespace platform
