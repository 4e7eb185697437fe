#include "tools/wrap/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "storage/whole_io.h"

namespace {

constexpr size_t kBufferSize = 1 << 20;

// The temporary file being written, for the signal handler: one at a time.
char pendingTemp[PATH_MAX + 16];
volatile sig_atomic_t pendingSet = 0;

// Removes the temporary file and dies of the signal as if not caught.
void RemovePendingAndDie(int sig) {
    if (pendingSet) unlink(pendingTemp);
    signal(sig, SIG_DFL);
    raise(sig);
}

void Track(const std::string &temp) {
    if (temp.size() >= sizeof pendingTemp) return;
    std::memcpy(pendingTemp, temp.c_str(), temp.size() + 1);
    pendingSet = 1;
    struct sigaction action {};
    action.sa_handler = RemovePendingAndDie;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &action, nullptr);
    }
}

void Untrack() {
    pendingSet = 0;
}

// Bytes handed to one write() at most. Linux caches a file's pages in
// blocks as large as the writes that made them, and a process that maps the
// file (a kit maps its own code, and its payload database) gets a whole
// block mapped at the first touch of any of its pages: a kit run right
// after it was written would otherwise count most of its code, touched here
// and there, in its resident memory. 64 KB is what the kernel maps around
// a touched page anyway.
constexpr size_t kMaxWrite = 65536;

}  // namespace

OutputFile::~OutputFile() {
    if (!committed_) Discard();
}

bool OutputFile::Failed(const char *what, int why) {
    if (error_.empty()) error_ = std::string(what) + " " + target_ + ": " + std::strerror(why);
    return false;
}

bool OutputFile::Create(const std::string &target, std::string *error) {
    target_ = target;
    temp_ = target + ".XXXXXX";
    fd_ = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        Failed("cannot create", errno);
        *error = error_;
        return false;
    }
    Track(temp_);
    buffer_.reserve(kBufferSize);
    return true;
}

bool OutputFile::Flush() {
    if (!error_.empty()) return false;
    if (!buffer_.empty() && !WriteFully(fd_, buffer_.data(), buffer_.size(), kMaxWrite))
        return Failed("cannot write", errno);
    buffer_.clear();
    return true;
}

bool OutputFile::Write(const void *data, size_t length) {
    if (!error_.empty()) return false;
    if (buffer_.size() + length > kBufferSize && !Flush()) return false;
    if (length >= kBufferSize) {
        if (!WriteFully(fd_, data, length, kMaxWrite)) return Failed("cannot write", errno);
    } else {
        buffer_.insert(buffer_.end(), static_cast<const char *>(data),
                       static_cast<const char *>(data) + length);
    }
    position_ += int64_t(length);
    return true;
}

bool OutputFile::Truncate(int64_t position) {
    if (!Flush()) return false;
    if (ftruncate(fd_, position) != 0 || lseek(fd_, position, SEEK_SET) != position) {
        return Failed("cannot write", errno);
    }
    position_ = position;
    return true;
}

bool OutputFile::WriteAt(int64_t position, const void *data, size_t length) {
    if (!Flush()) return false;
    if (!PwriteFully(fd_, data, length, position)) return Failed("cannot write", errno);
    return true;
}

bool OutputFile::ReadAt(int64_t position, void *data, size_t length) {
    if (!Flush()) return false;
    size_t got = 0;
    if (!PreadFully(fd_, data, length, position, &got)) return Failed("cannot read back", errno);
    if (got != length) return Failed("cannot read back", EIO);
    return true;
}

bool OutputFile::Commit(mode_t mode) {
    if (!Flush()) return false;
    if (fchmod(fd_, mode) != 0 || fsync(fd_) != 0) return Failed("cannot write", errno);
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return Failed("cannot write", errno);
    if (rename(temp_.c_str(), target_.c_str()) != 0) return Failed("cannot create", errno);
    committed_ = true;
    Untrack();
    // The rename is durable once the directory is.
    const size_t slash = target_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

void OutputFile::Discard() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty() && !committed_) {
        unlink(temp_.c_str());
        Untrack();
    }
    temp_.clear();
}
