// The PMI-1 line parser and the single-host service against whatever ranks
// may send.
//
// Input: a 1-byte header, then events.
//   0  ranks, 1 + value % 4
//   events, each one byte: bit 2 set closes the stream of rank (low 2 bits
//   % ranks); otherwise a length byte follows, then that many bytes (fewer
//   at the end) for that rank.
// Every line of every data event also goes through the parser alone.
//
// Checked: a parsed line has a command, named fields with unique keys, and
// reads back the same once written out again; excerpts stay printable and
// within their bound; the service sends whole reply lines starting with
// "cmd=", nothing to a rank after its finalize was acknowledged or its
// stream closed, at most one report that ends the job and nothing at all
// after it, and barrier releases to every rank at once.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "pmi1_single_host.hpp"
#include "pmi1_wire.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
  fprintf(stderr, "pmi1_wire_fuzz: %s: %s\n", what, zr::pmi1_excerpt(detail, 200).c_str());
  abort();
}

void check_line(std::string_view line) {
  zr::Pmi1Line l;
  if (!zr::parse_pmi1_line(line, &l).empty()) return;
  if (l.command.empty()) broken("no command", line);
  std::string again = l.multi_line ? "mcmd=" : "cmd=";
  again += l.command;
  for (size_t i = 0; i < l.fields.size(); ++i) {
    const zr::Pmi1Field& f = l.fields[i];
    if (f.key.empty() || f.key.find_first_of("= \t") != std::string_view::npos) {
      broken("bad key", line);
    }
    for (size_t j = 0; j < i; ++j) {
      if (l.fields[j].key == f.key) broken("repeated key", line);
    }
    again += ' ';
    again += f.key;
    again += '=';
    again += f.value;
  }
  zr::Pmi1Line back;
  if (!zr::parse_pmi1_line(again, &back).empty()) broken("written out, fails", again);
  if (back.command != l.command || back.multi_line != l.multi_line ||
      back.fields.size() != l.fields.size()) {
    broken("written out, differs", again);
  }
  for (size_t i = 0; i < l.fields.size(); ++i) {
    if (back.fields[i].key != l.fields[i].key || back.fields[i].value != l.fields[i].value) {
      broken("written out, field differs", again);
    }
  }
}

void check_excerpt(std::string_view bytes) {
  for (size_t max : {size_t{8}, size_t{80}}) {
    const std::string e = zr::pmi1_excerpt(bytes, max);
    if (e.size() > max) broken("excerpt too long", e);
    for (unsigned char c : e) {
      if (c < 0x20 || c >= 0x7f) broken("excerpt not printable", e);
    }
  }
}

struct CheckingSink : zr::Pmi1RankSink {
  explicit CheckingSink(int32_t n) : done(static_cast<size_t>(n)), closed(static_cast<size_t>(n)) {}

  std::vector<bool> done;    // finalize acknowledged
  std::vector<bool> closed;  // stream closed by the rank
  bool ended = false;
  int64_t releases = 0;  // barrier_out lines sent

  void after_end(const char* what) {
    if (ended) broken("report after the job ended", what);
  }
  void send(int32_t rank, std::string_view line) override {
    after_end("send");
    if (rank < 0 || static_cast<size_t>(rank) >= done.size()) broken("send to no rank");
    if (done[static_cast<size_t>(rank)]) broken("send after finalize", line);
    if (closed[static_cast<size_t>(rank)]) broken("send after close", line);
    if (line.size() < 5 || line.substr(0, 4) != "cmd=" || line.back() != '\n' ||
        line.find('\n') != line.size() - 1) {
      broken("not one reply line", line);
    }
    if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
      broken("control byte in reply", line);
    }
    if (line == "cmd=finalize_ack rc=0\n") done[static_cast<size_t>(rank)] = true;
    if (line == "cmd=barrier_out rc=0\n") ++releases;
  }
  void rank_finalized(int32_t rank) override {
    after_end("finalized");
    if (!done[static_cast<size_t>(rank)]) broken("finalized without its acknowledgement");
  }
  void rank_left_early(int32_t rank, const std::string& last) override {
    after_end("left");
    if (!closed[static_cast<size_t>(rank)]) broken("left while open", last);
    check_excerpt(last);
  }
  void rank_failed(int32_t, const std::string& reason) override {
    after_end("failed");
    ended = true;
    if (reason.size() > 400) broken("long reason", reason);
  }
  void job_aborted(int32_t, int32_t, const std::string& message) override {
    after_end("aborted");
    ended = true;
    if (message.size() > 80) broken("long abort message", message);
  }
};

// A barrier is released to every rank still there at once: a rank that
// closed its stream inside the barrier gets nothing, the others all.
void check_release(const CheckingSink& sink, int64_t before) {
  const int64_t sent = sink.releases - before;
  if (sent == 0) return;
  int64_t open = 0;
  for (bool c : sink.closed) open += c ? 0 : 1;
  if (sent != open) broken("barrier released to some ranks only");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t n = 1 + data[0] % 4;
  size_t at = 1;
  CheckingSink sink(n);
  zr::Pmi1HostConfig config;
  config.nprocs = n;
  config.kvsname = "kvs_fuzz";
  config.preset = {{"PMI_process_mapping", "(vector,(0,1,4))"}};
  zr::Pmi1SingleHost service(config, sink);
  std::vector<std::string> partial(static_cast<size_t>(n));
  while (at < size) {
    const uint8_t ev = data[at++];
    const int32_t rank = (ev & 3) % n;
    if (ev & 4) {
      const int64_t before = sink.releases;
      sink.closed[static_cast<size_t>(rank)] = true;
      service.on_close(rank);
      check_release(sink, before);
      continue;
    }
    if (at >= size) break;
    size_t len = data[at++];
    if (len > size - at) len = size - at;
    const std::string_view bytes(reinterpret_cast<const char*>(data + at), len);
    at += len;
    std::string& p = partial[static_cast<size_t>(rank)];
    p.append(bytes);
    for (size_t nl; (nl = p.find('\n')) != std::string::npos; p.erase(0, nl + 1)) {
      check_line(std::string_view(p).substr(0, nl));
    }
    if (p.size() > 2 * zr::kPmi1LineMax) p.clear();
    check_excerpt(bytes);
    const int64_t before = sink.releases;
    if (!sink.closed[static_cast<size_t>(rank)]) service.on_data(rank, bytes.data(), bytes.size());
    check_release(sink, before);
  }
  return 0;
}
