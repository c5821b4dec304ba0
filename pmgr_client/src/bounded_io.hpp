// Moving an exact number of bytes over a descriptor within a time limit.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

namespace pmgr {

// Send or receive exactly n bytes, waiting for readiness at most timeout
// seconds in all (0: no limit). Return n when done, 0 when n is 0 (or, for
// reading, when the peer ended the stream early), -1 on failure with errno
// set (ETIMEDOUT when the time limit passed, EINTR when a wait was
// interrupted). Any descriptor number works.
int32_t writen_within(int fd, const void* buf, int32_t n, int32_t timeout);
int32_t readn_within(int fd, void* buf, int32_t n, int32_t timeout);

// Sends every byte of the iovecs (which it advances) within the time limit,
// so that a message made of pieces leaves in as few segments as possible.
// Returns 0, or -1 with errno; *done counts the bytes that went out.
int writev_within(int fd, iovec* iov, int count, int32_t timeout, int64_t* done);

// The same with the client's own time limit.
int32_t writen(int fd, const void* buf, int32_t n);
int32_t readn(int fd, void* buf, int32_t n);

}  // namespace pmgr
