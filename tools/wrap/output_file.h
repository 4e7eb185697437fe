// The file a command writes: a temporary file next to the target, written
// through a buffer, synced and renamed over the target only when complete.
// Until then the target is untouched; a failure, a crash of the writer's
// logic or an interrupting signal (INT, TERM, HUP) removes the temporary
// file, so no partial output is ever left behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // discards the file unless Commit succeeded
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates the temporary file for target. False with a message naming
    // target and the reason.
    bool Create(const std::string &target, std::string *error);

    // Appends bytes. Failures are remembered: every later call fails too,
    // and error() names the target and the reason.
    bool Write(const void *data, size_t length);
    // Bytes written so far.
    int64_t position() const { return position_; }
    // Cuts the file back to an earlier position.
    bool Truncate(int64_t position);
    // Overwrites bytes already written.
    bool WriteAt(int64_t position, const void *data, size_t length);
    // Reads bytes already written; false on a short read.
    bool ReadAt(int64_t position, void *data, size_t length);

    // Gives the file its mode, syncs it, renames it over the target and
    // syncs the directory. False with error() set; the target is then
    // unchanged.
    bool Commit(mode_t mode);
    // Removes the temporary file.
    void Discard();

    const std::string &error() const { return error_; }
    const std::string &target() const { return target_; }
    // The file being written, until Commit renames it.
    const std::string &temporary() const { return temp_; }

    // Writes the buffered bytes into the file, so that a reader of
    // temporary() sees all of them.
    bool Flush();

private:
    bool Failed(const char *what, int why);

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    std::vector<char> buffer_;
    int64_t position_ = 0;
    std::string error_;
    bool committed_ = false;
};
