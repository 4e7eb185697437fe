// Reading and writing whole buffers through a file descriptor. read(),
// write() and their positioned forms may move fewer bytes than asked (a
// signal, a pipe, a large request) or fail with EINTR; these loop until the
// buffer is done, retry on EINTR, and leave errno as the failing call set
// it, so that each caller words its own message from it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Reads length bytes, or fewer where the file ends first; *got is the
// number read (also on failure). False with errno on an error.
bool ReadFully(int fd, void *data, size_t length, size_t *got);
bool PreadFully(int fd, void *data, size_t length, int64_t offset, size_t *got);

// Reads a regular file of known size, open as fd, whole into bytes. It asks
// for one byte more than the size, to see that the file ends there; a read
// of a regular file returns fewer bytes than asked only where the file
// ends, so a short read that reaches the size needs no second read. False
// when it cannot be read (errno set) or its length is no longer size
// (errno 0).
bool ReadSizedFile(int fd, int64_t size, std::string *bytes);

// Writes all length bytes, in calls of at most maxPiece bytes. False with
// errno on an error; a write that moves nothing reports EIO.
bool WriteFully(int fd, const void *data, size_t length, size_t maxPiece = SIZE_MAX);
bool PwriteFully(int fd, const void *data, size_t length, int64_t offset);
