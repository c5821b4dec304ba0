// The ranks' standard output and error: a pipe each, or for standard
// output a pseudo-terminal, read through the event loop, cut into whole
// lines and handed to an OutputTarget. When the target cannot keep up, the
// streams are left unread and the ranks wait in their writes: memory stays
// bounded and nothing is lost.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "event_loop.hpp"
#include "output_lines.hpp"
#include "output_target.hpp"
#include "pseudo_terminal.hpp"

namespace zr {

class OutputPipes {
 public:
  // tag: every line starts with the rank ("3: ").
  OutputPipes(EventLoop& loop, int32_t nprocs, OutputTarget& target, bool tag = false);
  OutputPipes(EventLoop& loop, int32_t nprocs, OutputTarget& target, LineTags tags);
  ~OutputPipes();
  OutputPipes(const OutputPipes&) = delete;
  OutputPipes& operator=(const OutputPipes&) = delete;

  // From now on each rank's standard output is a pseudo-terminal from
  // `opener`, so that the C library writes it line by line. When the host
  // has none to give, that rank and every later one get a pipe, and `say`
  // hears so once.
  void stdout_terminals(PtyOpener opener, std::function<void(const std::string&)> say);
  // A rank wrote to its terminal after the launcher's own stream lost its
  // reader (see broken below); the bytes are dropped.
  void on_stray_output(std::function<void(int32_t rank)> fn) { stray_ = std::move(fn); }

  // Makes the rank's two streams; child[0] and child[1] become its
  // standard output and error (close-on-exec here: the spawner dup2s
  // them). 0, or -1 with errno and *failed_call naming the call.
  int open(int32_t rank, int child[2], const char** failed_call = nullptr);
  // The same, but a stream whose `given` descriptor is not -1 is not read
  // here: the rank writes to that descriptor (a file) directly, and it is
  // taken over, closed with the rank's other ends after the spawn, or
  // here when open fails.
  int open(int32_t rank, int child[2], const char** failed_call, const int given[2]);
  // From now on each rank's standard error is its standard output, the
  // same open stream (--merge-stderr-to-stdout): what it writes to either
  // arrives in the order written.
  void merge_stderr() { merge_ = true; }
  // Every byte the rank writes to stream `which` (0 stdout, 1 stderr) is
  // also written, as it came, to `fd` (a file, taken over), before any
  // tag: --output-filename with the output also shown. A stream that is
  // not read here (merged, or given a file) closes `fd` at once.
  void copy_to(int32_t rank, int which, int fd);
  // After the spawn (whether it worked): the launcher's copies of the
  // rank's ends go.
  void spawned(int32_t rank);
  // The rank's process ended: what it wrote is in its pipes, so read it
  // out now, before anyone reports the end. Pipes that others of its group
  // still hold stay open.
  void rank_ended(int32_t rank);

  // At the end: reads every pipe empty and hands on the unfinished last lines.
  void finish();

  // Bytes read and kept back as unfinished lines.
  size_t held_bytes() const { return lines_.held_bytes(); }

 private:
  struct Stream {
    int read_fd = -1;
    int child_fd = -1;
    bool paused = false;
    bool terminal = false;
    bool orphan = false;  // a terminal whose bytes nobody takes any more
    int copy_fd = -1;     // a file that gets every byte read, or -1
  };

  size_t index(int32_t rank, int which) const { return static_cast<size_t>(rank) * 2 + which; }
  static int32_t rank_of(size_t i) { return static_cast<int32_t>(i / 2); }
  static int stream_of(size_t i) { return static_cast<int>(i % 2) + 1; }
  void watch(size_t i);
  void hand_on(size_t i);
  // Reads what is there: false when the stream ended.
  bool read_some(size_t i, bool everything);
  void end_stream(size_t i);
  void resume(int stream);
  void broken(int stream);

  EventLoop& loop_;
  OutputTarget& target_;
  std::vector<Stream> streams_;  // per rank: stdout, stderr
  std::vector<size_t> paused_[2];  // stream indexes waiting for room, per target stream
  OutputLines lines_;
  std::string ready_;  // whole lines cut from the last read
  PtyOpener opener_ = nullptr;  // none: pipes
  std::function<void(const std::string&)> say_;
  std::function<void(int32_t)> stray_;
  bool merge_ = false;
};

}  // namespace zr
