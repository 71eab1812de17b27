/*
 * Turns HTTP date text into seconds since 1970 in UTC, and such seconds back into text. Parsing
 * tries three layouts in turn, each walking the text from its start with a scanner of its own and
 * filling a shared set of parts once the whole text fits. The day is then checked against its
 * month, and the parts become a day count and a second count by plain arithmetic, without the C
 * library's time zone. Formatting goes through gmtime_r and keeps its recent results per thread,
 * so it takes no lock.
 */
#include "platform/http/date.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <span>

namespace platform {

namespace {

// Sunday comes first and, below, January, because formatHttpDate indexes these tables with tm_wday
// and tm_mon.
constexpr std::array<std::string_view, 7> kShortDays{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1 January 1970, negative before it. Years are counted from March, so that a leap day
// falls at the end of its year and shifts no other month. For 1970-01-01, y becomes 1969, era 4,
// yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 has y = -1, which gives era -1 and yoe
    // 399 instead of a negative yoe.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Five months from March on have 153 days, and the rounding spreads the 31s and 30s rightly.
    // For 6 November, (153 * 8 + 2) / 5 is 245, and doy is 250.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads the parts of a date in the order the caller asks for them.
class DateScanner {
  public:
    // Keeps a view, so the text must outlive the scanner. A step that fails may have consumed part
    // of the text already, so a scanner is of no use for trying another layout.
    explicit DateScanner(std::string_view s) : s_(s) {}

    // Literal text; a space in it matches one or more spaces.
    bool Literal(std::string_view lit) {
        while (!lit.empty()) {
            if (lit.front() == ' ') {
                // At the end of the text a space matches nothing and still passes; whatever must
                // follow it then fails instead.
                if (!s_.empty() && s_.front() != ' ') return false;
                while (!lit.empty() && lit.front() == ' ') lit.remove_prefix(1);
                while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
                continue;
            }
            if (s_.empty() || s_.front() != lit.front()) return false;
            lit.remove_prefix(1);
            s_.remove_prefix(1);
        }
        return true;
    }

    // One of names, in any letter case; its index.
    std::optional<int> Name(std::span<const std::string_view> names) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto n = names[i];
            if (s_.size() < n.size()) continue;
            bool same = true;
            for (std::size_t k = 0; k < n.size() && same; ++k) {
                // Setting bit 0x20 folds ASCII capitals to small letters. The range test keeps the
                // match to letters, since the same bit would also make some other characters
                // equal.
                same =
                    (s_[k] | 0x20) == (n[k] | 0x20) && (n[k] | 0x20) >= 'a' && (n[k] | 0x20) <= 'z';
            }
            if (same) {
                s_.remove_prefix(n.size());
                return static_cast<int>(i);
            }
        }
        return std::nullopt;
    }

    // One or two digits, or exactly two when two is set.
    std::optional<int> Number(bool two) {
        if (!digitAt(0)) return std::nullopt;
        if (!digitAt(1)) {
            if (two) return std::nullopt;
            const int v = s_[0] - '0';
            s_.remove_prefix(1);
            return v;
        }
        // Takes two digits at most; a third stays and fails the caller's next literal.
        const int v = (s_[0] - '0') * 10 + (s_[1] - '0');
        s_.remove_prefix(2);
        return v;
    }

    // Exactly n digits, or nothing is consumed. Digits beyond n stay for the next step to refuse.
    std::optional<int> Digits(std::size_t n) {
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!digitAt(i)) return std::nullopt;
            v = v * 10 + (s_[i] - '0');
        }
        s_.remove_prefix(n);
        return v;
    }

    // A day of the month padded with a space rather than a zero.
    std::optional<int> SpacePaddedDay() {
        if (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
        return Number(false);
    }

    // Fractions of a second are accepted and dropped.
    void Fraction() {
        // A separator without a digit after it is left in place, so "37." fails at the literal
        // that follows.
        if (s_.size() >= 2 && (s_[0] == '.' || s_[0] == ',') && digitAt(1)) {
            std::size_t n = 2;
            while (digitAt(n)) ++n;
            s_.remove_prefix(n);
        }
    }

    // A zone abbreviation. Dates carry GMT; other names count as UTC too, as no table of zones
    // is worth keeping for them.
    bool Zone() {
        if (s_.starts_with("UTC")) {
            s_.remove_prefix(3);
            return true;
        }
        if (s_.starts_with("GMT")) {
            s_.remove_prefix(3);
            // An hour offset up to 23 may follow; it is taken as part of the name.
            if (s_.starts_with('+') || s_.starts_with('-')) {
                std::size_t n = 1;
                int hours = 0;
                while (digitAt(n) && hours <= 23) hours = hours * 10 + (s_[n++] - '0');
                // The offset is skipped, not applied to the time. "GMT+5" is consumed whole, while
                // "GMT+24" leaves "+24" behind, which the caller's AtEnd refuses. The loop's bound
                // also keeps hours from overflowing on a long run of digits.
                if (n > 1 && hours <= 23) s_.remove_prefix(n);
            }
            return true;
        }
        // These hold small letters, so the count of capitals below would miss them.
        if (s_.starts_with("ChST") || s_.starts_with("MeST")) {
            s_.remove_prefix(4);
            return true;
        }
        // Counting up to six tells a run of five from a longer one, which is refused. "CEST"
        // passes for its final T; "ABCD" does not.
        std::size_t upper = 0;
        while (upper < s_.size() && upper < 6 && s_[upper] >= 'A' && s_[upper] <= 'Z') ++upper;
        const bool ok = upper == 3 || (upper == 4 && (s_[3] == 'T' || s_.starts_with("WITA"))) ||
                        (upper == 5 && s_[4] == 'T');
        if (ok) s_.remove_prefix(upper);
        return ok;
    }

    bool AtEnd() const { return s_.empty(); }

  private:
    bool digitAt(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }
    std::string_view s_;
};

struct DateParts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

    // Needs a month from 1 to 12, as the scans give it, because it indexes the table. 2000 is a
    // leap year, 1900 is not.
    bool DayExists() const {
        static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        return day >= 1 && day <= (month == 2 && leap ? 29 : kDays[month - 1]);
    }
};

bool scanClock(DateScanner& s, DateParts& d) {
    const auto h = s.Number(false);
    if (!h || *h > 23 || !s.Literal(":")) return false;
    const auto m = s.Number(true);
    if (!m || *m > 59 || !s.Literal(":")) return false;
    const auto sec = s.Number(true);
    // A leap second, written as 60, is refused.
    if (!sec || *sec > 59) return false;
    s.Fraction();
    d.hour = *h;
    d.minute = *m;
    d.second = *sec;
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool scanImfFixdate(std::string_view text, DateParts& d) {
    DateScanner s(text);
    if (!s.Name(kShortDays) || !s.Literal(", ")) return false;
    const auto day = s.Number(true);
    if (!day || !s.Literal(" ")) return false;
    const auto month = s.Name(kMonths);
    if (!month || !s.Literal(" ")) return false;
    const auto year = s.Digits(4);
    // The zone must be GMT in capitals here, and AtEnd refuses anything after it, even a space.
    if (!year || !s.Literal(" ") || !scanClock(s, d) || !s.Literal(" GMT") || !s.AtEnd()) {
        return false;
    }
    d.day = *day;
    d.month = *month + 1;
    d.year = *year;
    return true;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool scanRfc850(std::string_view text, DateParts& d) {
    DateScanner s(text);
    if (!s.Name(kLongDays) || !s.Literal(", ")) return false;
    const auto day = s.Number(true);
    if (!day || !s.Literal("-")) return false;
    const auto month = s.Name(kMonths);
    if (!month || !s.Literal("-")) return false;
    const auto year = s.Digits(2);
    if (!year || !s.Literal(" ") || !scanClock(s, d) || !s.Literal(" ") || !s.Zone() ||
        !s.AtEnd()) {
        return false;
    }
    d.day = *day;
    d.month = *month + 1;
    // Two digits stand for 1969 to 2068: 94 gives 1994, 68 gives 2068.
    d.year = *year >= 69 ? 1900 + *year : 2000 + *year;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool scanAsctime(std::string_view text, DateParts& d) {
    DateScanner s(text);
    if (!s.Name(kShortDays) || !s.Literal(" ")) return false;
    const auto month = s.Name(kMonths);
    if (!month || !s.Literal(" ")) return false;
    // The literal before it takes the whole run of spaces, so "Nov  6" and "Nov 6" both arrive
    // here at the digit.
    const auto day = s.SpacePaddedDay();
    if (!day || !s.Literal(" ") || !scanClock(s, d) || !s.Literal(" ")) return false;
    const auto year = s.Digits(4);
    if (!year || !s.AtEnd()) return false;
    d.day = *day;
    d.month = *month + 1;
    d.year = *year;
    return true;
}

}  // namespace

// RFC 7231 §7.1.1.1; the day of the week is not checked against the date.
std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
    DateParts d;
    // A failed layout may leave its clock in d, which does no harm: the one that succeeds sets all
    // six parts.
    if (!scanImfFixdate(text, d) && !scanRfc850(text, d) && !scanAsctime(text, d)) {
        return std::nullopt;
    }
    if (!d.DayExists()) return std::nullopt;
    const std::int64_t days =
        daysFromCivil(d.year, static_cast<unsigned>(d.month), static_cast<unsigned>(d.day));
    // For 6 November 1994 08:49:37 there are 9075 days, and 784080000 + 28800 + 2940 + 37 gives
    // 784111777.
    return days * 86400 + std::int64_t{d.hour} * 3600 + std::int64_t{d.minute} * 60 + d.second;
}

namespace {

std::string formatHttpDate(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Every reply has one or two of these: digits by hand, not through printf's parser.
    std::string out;
    out.reserve(29);
    const auto two = [&out](int v) {
        out += static_cast<char>('0' + v / 10 % 10);
        out += static_cast<char>('0' + v % 10);
    };
    out += kShortDays[static_cast<std::size_t>(tm.tm_wday)];
    out += ", ";
    two(tm.tm_mday);
    out += ' ';
    out += kMonths[static_cast<std::size_t>(tm.tm_mon)];
    out += ' ';
    const int year = tm.tm_year + 1900;
    // The two-digit helper would cut such a year short, so it is written in full; ParseHttpDate
    // does not read it back.
    if (year < 0 || year > 9999) {
        out += std::to_string(year);
    } else {
        two(year / 100);
        two(year % 100);
    }
    out += ' ';
    two(tm.tm_hour);
    out += ':';
    two(tm.tm_min);
    out += ':';
    two(tm.tm_sec);
    out += " GMT";
    return out;
}

}  // namespace

std::string FormatHttpDate(std::int64_t seconds) {
    // A reply's Date and a file's Last-Modified change seldom between requests: each thread
    // keeps the last two it made.
    struct Made {
        std::int64_t seconds = 0;
        std::string text;
    };
    thread_local Made made[2];
    thread_local unsigned older = 0;
    for (const Made& m : made) {
        // An unfilled slot has seconds 0, itself a valid time, so its empty text is what marks it
        // as unfilled.
        if (m.seconds == seconds && !m.text.empty()) return m.text;
    }
    Made& m = made[older];
    // Slots are replaced in the order they were filled, whatever was read since: after A and B, a
    // new C replaces A.
    older ^= 1;
    m.seconds = seconds;
    m.text = formatHttpDate(seconds);
    return m.text;
}

}  // namespace platform
