// Reading and writing whole buffers through a file descriptor. read(),
// write() and their positioned forms may move fewer bytes than asked (a
// signal, a pipe, a large request) or fail with EINTR; these loop until the
// buffer is done, retry on EINTR, and leave errno as the failing call set
// it, so that each caller words its own message from it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads length bytes, or fewer where the file ends first; *got is the
// number read (also on failure). False with errno on an error.
bool ReadFully(int fd, void *data, size_t length, size_t *got);
bool PreadFully(int fd, void *data, size_t length, int64_t offset, size_t *got);

// Writes all length bytes, in calls of at most maxPiece bytes. False with
// errno on an error; a write that moves nothing reports EIO.
bool WriteFully(int fd, const void *data, size_t length, size_t maxPiece = SIZE_MAX);
bool PwriteFully(int fd, const void *data, size_t length, int64_t offset);
