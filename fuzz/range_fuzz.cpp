// Range header values against representations of any size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/http/range.hpp"

// Splits the input into a size and a header for ParseRange, then checks that a refusal has an
// error text and no ranges, and that accepted ranges fit the representation and match
// SumRangesSize.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first 8 bytes choose the representation's size, mostly small so that ranges overlap.
    std::uint64_t raw = 0;
    if (size >= sizeof raw) {
        std::memcpy(&raw, data, sizeof raw);
        data += sizeof raw;
        size -= sizeof raw;
    }
    // The shift keeps both results non-negative: raw 5 gives 2, raw 8194 gives 4097 % 4096 = 1.
    const std::int64_t length = (raw & 1) ? static_cast<std::int64_t>(raw >> 1)
                                          : static_cast<std::int64_t>((raw >> 1) % 4096);
    const std::string_view header(reinterpret_cast<const char*>(data), size);

    const platform::RangeRequest req = platform::ParseRange(header, length);
    if (req.status != platform::RangeStatus::kOk) {
        FUZZ_CHECK(req.ranges.empty());
        FUZZ_CHECK(!platform::RangeErrorText(req.status).empty());
        return 0;
    }
    if (header.empty()) FUZZ_CHECK(req.ranges.empty());
    std::int64_t sum = 0;
    for (const auto& r : req.ranges) {
        FUZZ_CHECK(r.start >= 0 && r.length >= 0);
        // Subtracting after the start check cannot overflow, as adding start and length could.
        FUZZ_CHECK(r.start <= length && r.length <= length - r.start);
        if (r.length > 0) FUZZ_CHECK(!r.ContentRange(length).empty());
        // Overlapping ranges can total more than INT64_MAX, so the sum saturates, and
        // SumRangesSize must agree.
        sum = sum > INT64_MAX - r.length ? INT64_MAX : sum + r.length;
    }
    FUZZ_CHECK(platform::SumRangesSize(req.ranges) == sum);
    return 0;
}
