#include "keep_alive.hpp"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include "bounded_io.hpp"
#include "client_state.hpp"
#include "deadline.hpp"
#include "fatal.hpp"
#include "wire_format.hpp"

namespace pmgr {

namespace {

// Control-phase sends are single unchecked writes: the socket is
// non-blocking, and a lost heartbeat is harmless.
void send_byte(int sock, char byte) {
  ssize_t ignored = write(sock, &byte, 1);
  (void)ignored;
}

// The pipe is blocking; complete the 4 code bytes so that the launcher
// always receives "a" followed by exactly 4 bytes.
void read_abort_code(int pipe_fd, unsigned char code[4]) {
  size_t got = 0;
  while (got < 4) {
    ssize_t k = read(pipe_fd, code + got, 4 - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) fatal_quietly();
    got += static_cast<size_t>(k);
  }
}

void finalize_sequence(int sock, int32_t timeout) {
  send_byte(sock, kFinalize);
  // Any byte acknowledges; end of stream, an error or the time limit end
  // only this thread, and the finalize still completes.
  char ack;
  (void)readn_within(sock, &ack, 1, timeout);
}

// Serves one request from the pipe; returns true once finalized.
bool serve_request(ClientState& s, int sock, int32_t timeout) {
  char request;
  if (read(s.comp[0], &request, 1) <= 0) fatal_quietly();
  switch (request) {
    case kFinalize:
      finalize_sequence(sock, timeout);
      return true;
    case kAbort: {
      unsigned char code[4];
      read_abort_code(s.comp[0], code);
      send_byte(sock, kAbort);
      ssize_t ignored = write(sock, code, sizeof code);
      (void)ignored;
      break;
    }
    case kBarrier:
      if (s.inbarrier) {
        fatal(0, 0, "Rank %d: Barrier while in barrier!\n", s.pmgr_me);
      }
      s.inbarrier = 1;
      send_byte(sock, kBarrier);
      break;
    default:
      break;
  }
  return false;
}

void serve_launcher_byte(ClientState& s, int sock) {
  char byte;
  if (read(sock, &byte, 1) <= 0) fatal_quietly();
  if (byte != kBarrier) return;
  if (!s.inbarrier) {
    fatal(0, 0, "Rank %d: Server thinks I am in barrier!\n", s.pmgr_me);
  }
  s.inbarrier = 0;
  pthread_mutex_lock(&s.barrier_mutex);
  s.barrier_id++;
  pthread_cond_signal(&s.barrier_cond);
  pthread_mutex_unlock(&s.barrier_mutex);
}

}  // namespace

void* keep_alive(void*) {
  ClientState& s = client_state();
  const int sock = s.zavare_socket;
  const int32_t timeout = s.timeout;
  const int64_t interval = heartbeat_interval_usec(timeout);
  TimeVal heartbeat_due = add_usec(now(), interval);

  for (;;) {
    // The pipe comes first so that, with both readable, requests are
    // served before launcher bytes.
    pollfd fds[2];
    nfds_t count = 0;
    const bool watch_pipe = s.comp[0] != -1;
    if (watch_pipe) fds[count++] = pollfd{s.comp[0], POLLIN, 0};
    fds[count++] = pollfd{sock, POLLIN, 0};

    timespec limit;
    timespec* limit_p = nullptr;
    if (timeout != 0) {
      TimeVal left;
      if (!time_remaining(heartbeat_due, now(), &left)) {
        send_byte(sock, kHeartbeat);
        heartbeat_due = add_usec(now(), interval);
        continue;
      }
      limit = to_timespec(left);
      limit_p = &limit;
    }

    int ready = ppoll(fds, count, limit_p, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fatal_quietly();
    }
    if (ready == 0) {
      send_byte(sock, kHeartbeat);
      heartbeat_due = add_usec(now(), interval);
      continue;
    }
    // Hang-up and error count as readable: the read then reports them.
    // Returning rather than pthread_exit: the joiner sees the same empty
    // result, and no unwinder has to be loaded into every rank.
    if (watch_pipe && fds[0].revents != 0 && serve_request(s, sock, timeout)) return nullptr;
    if (fds[count - 1].revents != 0) serve_launcher_byte(s, sock);
  }
}

}  // namespace pmgr
