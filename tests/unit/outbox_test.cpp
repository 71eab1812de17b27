#include "platform/http/outbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using platform::Outbox;

// A peer that takes a set number of bytes per flush, then says it is full; it may refuse files.
class Peer : public Outbox::Sender {
  public:
    long Send(const char* data, std::size_t size, bool /*more*/) override {
        if (room == 0) {
            errno = EAGAIN;
            return -1;
        }
        const std::size_t n = std::min(size, room);
        got.append(data, n);
        room -= n;
        return static_cast<long>(n);
    }
    long SendFile(int fd, std::uint64_t offset, std::size_t size) override {
        if (!files) {
            errno = EINVAL;
            return -1;
        }
        std::string part(std::min(size, room), '\0');
        if (part.empty()) {
            errno = EAGAIN;
            return -1;
        }
        const ssize_t n = ::pread(fd, part.data(), part.size(), static_cast<off_t>(offset));
        if (n <= 0) return -1;
        got.append(part, 0, static_cast<std::size_t>(n));
        room -= static_cast<std::size_t>(n);
        return n;
    }

    std::size_t room = 0;
    bool files = true;
    std::string got;
};

// A file holding text, opened for reading and already unlinked.
int fileOf(const std::string& text) {
    char name[] = "/tmp/outbox-XXXXXX";
    const int fd = ::mkostemp(name, O_CLOEXEC);
    ::unlink(name);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return fd;
}

// Whatever the peer takes at a time, and whether or not it takes files from the kernel, it gets
// every byte once and in order; a file given to the outbox may be closed at once.
TEST(Outbox, PeerGetsEveryByteInOrderHoweverLittleItTakesAtATime) {
    std::string file_text;
    for (int i = 0; i < 5000; ++i) file_text += std::to_string(i) + ",";
    for (const bool files : {true, false}) {
        for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE("files " + std::to_string(files) + ", step " + std::to_string(step));
            Peer peer;
            peer.files = files;
            peer.room = 3;
            Outbox out;
            ASSERT_TRUE(out.Write(peer, "head:", true));
            const int fd = fileOf(file_text);
            ASSERT_TRUE(out.WriteFile(peer, fd, 10, file_text.size() - 20, true));
            ::close(fd);
            std::string owned(100000, 'o');
            ASSERT_TRUE(out.WriteOwned(peer, owned, false));
            ASSERT_TRUE(out.Write(peer, ":tail", false));
            Outbox::Result result = Outbox::Result::kBlocked;
            for (int i = 0; i < 1000000 && result == Outbox::Result::kBlocked; ++i) {
                peer.room = step;
                result = out.Flush(peer);
            }
            EXPECT_EQ(result, Outbox::Result::kDone);
            EXPECT_TRUE(out.Empty());
            EXPECT_TRUE(peer.got ==
                        "head:" + file_text.substr(10, file_text.size() - 20) + owned + ":tail");
        }
    }
}

TEST(Outbox, PeerThatFailsFailsEveryLaterWrite) {
    class Broken : public Outbox::Sender {
        long Send(const char*, std::size_t, bool) override {
            errno = ECONNRESET;
            return -1;
        }
        long SendFile(int, std::uint64_t, std::size_t) override {
            errno = ECONNRESET;
            return -1;
        }
    } broken;
    Outbox out;
    EXPECT_FALSE(out.Write(broken, "x", false));
    EXPECT_FALSE(out.Write(broken, "y", false));
    EXPECT_EQ(out.Flush(broken), Outbox::Result::kFailed);
}

}  // namespace
