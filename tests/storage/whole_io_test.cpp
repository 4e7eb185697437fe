// Whole-buffer reads and writes: through pipes, which hand over what is
// there (short reads and writes), under signals that interrupt a blocked
// call, at offsets beyond 4 GB (32-bit builds), and with the failing call's
// errno kept for the caller's message.
#include "storage/whole_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + i / 251);
    return bytes;
}

std::atomic<int> interrupts{0};
void CountInterrupt(int) {
    interrupts++;
}

TEST(WholeIo, PipesInPiecesAndEndOfFile) {
    // 1 MB through a pipe (64 KB of buffer): both sides move it in many
    // calls; the reader asks for more than there is and gets it all.
    const std::string sent = Pattern(1 << 20);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        EXPECT_TRUE(WriteFully(fds[1], sent.data(), sent.size(), 1000));
        close(fds[1]);
    });
    std::string received(sent.size() + 10, '\0');
    size_t got = 0;
    EXPECT_TRUE(ReadFully(fds[0], received.data(), received.size(), &got));
    writer.join();
    close(fds[0]);
    EXPECT_EQ(got, sent.size());
    received.resize(got);
    EXPECT_TRUE(received == sent);
}

TEST(WholeIo, InterruptedReadGoesOn) {
    struct sigaction action = {}, saved;
    action.sa_handler = CountInterrupt;  // no SA_RESTART: a blocked read fails with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string sent = Pattern(4096);
    std::string received(sent.size(), '\0');
    size_t got = 0;
    bool read = false;
    std::atomic<bool> started{false};
    std::thread reader([&] {
        started = true;
        read = ReadFully(fds[0], received.data(), received.size(), &got);
    });
    while (!started) std::this_thread::yield();
    // Signals while the reader waits for the first byte and between pieces.
    for (size_t at = 0; at < sent.size(); at += 512) {
        for (int i = 0; i < 20; ++i) {
            pthread_kill(reader.native_handle(), SIGUSR1);
            std::this_thread::yield();
        }
        ASSERT_TRUE(WriteFully(fds[1], sent.data() + at, 512));
    }
    reader.join();
    close(fds[0]);
    close(fds[1]);
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_TRUE(read);
    EXPECT_EQ(got, sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_GT(interrupts.load(), 0);
}

TEST(WholeIo, OffsetsBeyondFourGigabytes) {
    char path[] = "/tmp/varnex-whole-io-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    const int64_t far = (int64_t(5) << 30) + 3;  // a sparse file: no 5 GB written
    const std::string sent = Pattern(100000);
    ASSERT_TRUE(PwriteFully(fd, sent.data(), sent.size(), far)) << errno;
    std::string received(sent.size() + 50, '\0');
    size_t got = 0;
    ASSERT_TRUE(PreadFully(fd, received.data(), received.size(), far, &got));
    EXPECT_EQ(got, sent.size());  // short at the end of the file
    received.resize(got);
    EXPECT_TRUE(received == sent);
    ASSERT_TRUE(PreadFully(fd, received.data(), 10, far + int64_t(sent.size()), &got));
    EXPECT_EQ(got, 0u);
    close(fd);
}

TEST(WholeIo, FailuresKeepErrno) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char byte = 0;
    size_t got = 99;
    errno = 0;
    EXPECT_FALSE(ReadFully(fds[1], &byte, 1, &got));  // the write end
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(PreadFully(fds[0], &byte, 1, 0, &got));  // a pipe has no offsets
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_FALSE(PwriteFully(fds[1], &byte, 1, 0));
    EXPECT_EQ(errno, ESPIPE);
    // A reader that has gone: EPIPE (SIGPIPE ignored, as varnex-wrap's
    // probe does).
    struct sigaction ignore = {}, saved;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    close(fds[0]);
    const std::string bytes = Pattern(1000);
    EXPECT_FALSE(WriteFully(fds[1], bytes.data(), bytes.size()));
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &saved, nullptr);
    close(fds[1]);
}

TEST(WholeIo, SizedFileReadWholeOrRefused) {
    // A file read at the size it had when it was looked at: the bytes, or a
    // refusal when it has since grown or shrunk; and through a pipe, whose
    // reads stop short before the end, the size is still reached.
    char path[] = "/tmp/varnex-sized-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    const std::string bytes = Pattern(5000);
    ASSERT_TRUE(WriteFully(fd, bytes.data(), bytes.size()));
    struct Case {
        int64_t size;
        bool read;
    };
    for (const Case &c : {Case{5000, true}, Case{4999, false}, Case{5001, false}, Case{0, false}}) {
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        std::string got = "old";
        errno = EBADF;
        EXPECT_EQ(ReadSizedFile(fd, c.size, &got), c.read) << c.size;
        if (c.read) {
            EXPECT_TRUE(got == bytes);
        } else {
            EXPECT_EQ(errno, 0) << c.size;  // read, but of another length
        }
    }
    close(fd);
    std::string got;
    EXPECT_FALSE(ReadSizedFile(-1, 10, &got));
    EXPECT_EQ(errno, EBADF);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        EXPECT_TRUE(WriteFully(fds[1], bytes.data(), bytes.size(), 1000));
        close(fds[1]);
    });
    EXPECT_TRUE(ReadSizedFile(fds[0], int64_t(bytes.size()), &got));
    writer.join();
    close(fds[0]);
    EXPECT_TRUE(got == bytes);
}

}  // namespace
