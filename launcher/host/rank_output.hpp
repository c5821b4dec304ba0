// The ranks' standard output and error: a pipe each, read through the
// event loop and written to the launcher's own streams a whole line at a
// time. When the launcher's stream cannot keep up, the pipes are left
// unread and the ranks wait in their writes: memory stays bounded and
// nothing is lost.
#pragma once

#include <signal.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "event_loop.hpp"
#include "line_cutter.hpp"
#include "output_writer.hpp"

namespace zr {

class RankOutput {
 public:
  // Ranks' output goes to out_fd and err_fd (the launcher's 1 and 2).
  // SIGPIPE is ignored while this exists: a stream whose reader left shows
  // as an error, and the ranks then see theirs closed too.
  RankOutput(EventLoop& loop, int32_t nprocs, int out_fd, int err_fd);
  ~RankOutput();
  RankOutput(const RankOutput&) = delete;
  RankOutput& operator=(const RankOutput&) = delete;

  // Makes the rank's two pipes; child[0] and child[1] become its standard
  // output and error (close-on-exec here: the spawner dup2s them). 0, or
  // -1 with errno named "pipe2".
  int open(int32_t rank, int child[2]);
  // After the spawn (whether it worked): the launcher's copies of the
  // rank's ends go.
  void spawned(int32_t rank);
  // The rank's process ended: what it wrote is in its pipes, so read it
  // out now, before anyone reports the end. Pipes that others of its group
  // still hold stay open.
  void rank_ended(int32_t rank);

  // A line of the launcher's own for its standard error, kept in order
  // with the ranks' output there.
  void launcher_error(const std::string& line);

  // At the end: reads every pipe empty, writes the unfinished last lines
  // and waits for the launcher's streams while they take bytes.
  void finish(int64_t stall_ms);

  // Bytes read from the ranks and not yet written out (both streams).
  size_t queued_bytes() const {
    return sinks_[0].writer->queued() + sinks_[1].writer->queued();
  }

 private:
  struct Stream {
    int read_fd = -1;
    int child_fd = -1;
    bool paused = false;
    std::unique_ptr<LineCutter> cutter;
  };
  struct Sink {
    std::unique_ptr<OutputWriter> writer;
    std::vector<size_t> paused;  // stream indexes waiting for room
    size_t last_source = SIZE_MAX;  // the stream that wrote last
    bool at_line_start = true;
  };

  size_t index(int32_t rank, int which) const { return static_cast<size_t>(rank) * 2 + which; }
  Sink& sink_of(size_t i) { return sinks_[i % 2]; }
  void watch(size_t i);
  // Writes a piece from stream `source` (SIZE_MAX: the launcher's own).
  void put(int which, size_t source, const char* bytes, size_t n);
  // Reads what is there: false when the stream ended.
  bool read_some(size_t i, bool everything);
  void end_stream(size_t i);
  void resume(int which);
  void broken(int which);

  EventLoop& loop_;
  std::vector<Stream> streams_;  // per rank: stdout, stderr
  Sink sinks_[2];
  struct sigaction old_pipe_{};
};

}  // namespace zr
