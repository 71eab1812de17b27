#include "platform/sys/exit_status.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

using platform::ExitStatus;

TEST(ProcessEnd, CoreDumpIsNamedInErrorText) {
    ExitStatus status;
    status.kind = ExitStatus::Kind::Signaled;
    status.signal = SIGABRT;
    status.core_dumped = true;
    EXPECT_EQ(status.ErrorText(), "signal: aborted (core dumped)");
}

// Numbers just outside the named ones must not read a neighbour's name or an empty one.
TEST(ProcessEnd, SignalsBeyondTheNamedOnesAreNumbered) {
    struct Case {
        int sig;
        const char* name;
    };
    const Case cases[] = {
        {1, "hangup"},     {31, "bad system call"}, {0, "signal 0"},
        {32, "signal 32"}, {-1, "signal -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        EXPECT_EQ(platform::SignalName(c.sig), c.name);
    }
}

}  // namespace
