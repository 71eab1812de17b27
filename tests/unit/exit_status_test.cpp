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

}  // namespace
