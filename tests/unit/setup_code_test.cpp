/*
 * Pins two rules of setup codes: fresh ones keep a fixed, readable shape and differ from each
 * other, and comparison overlooks case, blanks and dashes but not a wrong, short, long or empty
 * code.
 */
#include "installer/setup_code.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace {

TEST(SetupCode, NewCodesAreFourGroupsWithoutLookAlikesAndDiffer) {
    // The class omits 0, 1, i, l and o, which are easily misread; four groups of five plus three
    // dashes make 23 characters.
    const std::regex shape("[2-9a-hjkmnp-z]{5}(-[2-9a-hjkmnp-z]{5}){3}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string code = installer::MakeSetupCode();
        EXPECT_TRUE(std::regex_match(code, shape)) << code;
        seen.insert(code);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(SetupCode, MatchesAsTypedButNeverAnEmptyCodeOrANearOne) {
    const std::string code = "k7dqm-3xhp9-wt2fa-8nbuv";
    struct Case {
        std::string given;
        std::string code;
        bool want;
    };
    // The 300-letter row is refused although both sides are equal, so equality alone does not make
    // a match.
    const Case cases[] = {
        {code, code, true},
        {"K7DQM3XHP9WT2FA8NBUV", code, true},
        {" k7dqm 3xhp9\twt2fa-8nbuv ", code, true},
        {"k7dqm-3xhp9-wt2fa-8nbu", code, false},
        {"k7dqm-3xhp9-wt2fa-8nbuvv", code, false},
        {"k7dqm-3xhp9-wt2fa-8nbuw", code, false},
        {"", code, false},
        // A cleared code opens nothing, whatever is sent.
        {"", "", false},
        {"-", "", false},
        {std::string(300, 'a'), std::string(300, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given + " / " + c.code);
        EXPECT_EQ(installer::SetupCodeMatches(c.given, c.code), c.want);
    }
}

}  // namespace
