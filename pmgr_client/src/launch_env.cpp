#include "launch_env.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client_state.hpp"
#include "fatal.hpp"
#include "wire_format.hpp"

namespace pmgr {

namespace {

const char* require(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) fatal(0, 0, "Can't read %s\n", name);
  return value;
}

}  // namespace

void read_launch_environment() {
  ClientState& s = client_state();
  setvbuf(stdout, nullptr, _IONBF, 0);

  const char* host = require("ZAVARE_HOST");
  s.zavare_hostname = strdup(host);
  if (s.zavare_hostname == nullptr) fatal(0, 0, "Can't copy ZAVARE_HOST\n");

  const char* port = require("ZAVARE_PORT");
  s.zavare_port = read_number(port);
  if (s.zavare_port <= 0) fatal(0, 0, "Invalid ZAVARE port %s\n", port);

  const char* nprocs = require("ZAVARE_NPROCS");
  s.pmgr_nprocs = read_number(nprocs);
  if (s.pmgr_nprocs <= 0) fatal(0, 0, "Invalid ZAVARE nprocs %s\n", nprocs);

  const char* rank = require("ZAVARE_RANK");
  s.pmgr_me = read_number(rank);
  if (s.pmgr_me < 0 || s.pmgr_me >= s.pmgr_nprocs) {
    fatal(0, 0, "Invalid ZAVARE rank %s\n", rank);
  }

  const char* id = require("ZAVARE_ID");
  s.pmgr_id = read_number(id);
  if (s.pmgr_id == 0) fatal(0, 0, "Invalid application ID %s\n", id);

  s.pmgr_smp_id = read_number(require("SMP_ID"));
  s.pmgr_smp_process = read_number(require("SMP_PROCESS"));
  // The SMP id may equal the process count: launchers have long sent that.
  if (s.pmgr_smp_id < 0 || s.pmgr_smp_id >= s.pmgr_nprocs ||
      s.pmgr_smp_id > s.pmgr_smp_process) {
    fatal(0, 0, "Invalid smp id %d or num smp processes %d\n", s.pmgr_smp_id,
          s.pmgr_smp_process);
  }

  if (const char* limit = getenv("ZAVARE_TIMEOUT")) {
    int32_t seconds = read_number(limit);
    s.timeout = seconds > 0 ? seconds : 0;
  }
}

}  // namespace pmgr
