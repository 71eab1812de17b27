#include "platform/http/outbox.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using platform::Outbox;
using Sent = platform::Outbox::Sent;

// A peer that takes a set number of bytes per flush, then says it is full; it may refuse files,
// and takes from a file as sendfile does: nothing past its end.
class Peer : public Outbox::Sender {
  public:
    Sent Send(const char* data, std::size_t size, bool /*more*/) override {
        if (room == 0) return Sent::Blocked();
        const std::size_t n = std::min(size, room);
        got.append(data, n);
        room -= n;
        return Sent::Taken(n);
    }
    Sent SendFile(int fd, std::uint64_t offset, std::size_t size) override {
        if (!files) return Sent::AsText();
        std::string part(std::min(size, room), '\0');
        if (part.empty()) return Sent::Blocked();
        const ssize_t n = ::pread(fd, part.data(), part.size(), static_cast<off_t>(offset));
        if (n < 0) return Sent::Failed();
        got.append(part, 0, static_cast<std::size_t>(n));
        room -= static_cast<std::size_t>(n);
        return Sent::Taken(static_cast<std::size_t>(n));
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

// A file that ends before the length it was given fails the connection, whether it is sent at
// once or kept, from the kernel or as text: the reply would fall short of the length its head
// declared, and a peer that is offered nothing more would be offered it again without end.
TEST(Outbox, FileShorterThanItsLengthFailsTheConnection) {
    for (const bool files : {true, false}) {
        for (const bool kept : {false, true}) {
            SCOPED_TRACE("files " + std::to_string(files) + ", kept " + std::to_string(kept));
            Peer peer;
            peer.files = files;
            peer.room = kept ? 0 : 1000;
            Outbox out;
            const int fd = fileOf("short");
            const bool written = out.WriteFile(peer, fd, 0, 100, false);
            ::close(fd);
            if (kept) {
                EXPECT_TRUE(written);
                peer.room = 1000;
                EXPECT_EQ(out.Flush(peer), Outbox::Result::kFailed);
            } else {
                EXPECT_FALSE(written);
            }
            EXPECT_TRUE(out.Failed());
            EXPECT_EQ(peer.got, "short");
        }
    }
}

TEST(Outbox, PeerThatFailsFailsEveryLaterWrite) {
    class Broken : public Outbox::Sender {
        Sent Send(const char*, std::size_t, bool) override { return Sent::Failed(); }
        Sent SendFile(int, std::uint64_t, std::size_t) override { return Sent::Failed(); }
    } broken;
    Outbox out;
    EXPECT_FALSE(out.Write(broken, "x", false));
    EXPECT_FALSE(out.Write(broken, "y", false));
    EXPECT_EQ(out.Flush(broken), Outbox::Result::kFailed);
}

}  // namespace
