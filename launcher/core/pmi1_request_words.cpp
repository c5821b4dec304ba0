#include "pmi1_request_words.hpp"

#include <string.h>

namespace zr {

namespace {

// The value of cmd= (or mcmd=), the request's first word.
std::string command_of(const std::string& request) {
  for (const char* key : {"cmd=", "mcmd="}) {
    if (request.compare(0, strlen(key), key) == 0) {
      const size_t start = strlen(key);
      return request.substr(start, request.find_first_of(" \n", start) - start);
    }
  }
  return "";
}

}  // namespace

std::string pmi1_request_phase(const std::string& request) {
  const std::string cmd = command_of(request);
  struct Phase {
    const char* cmd;
    const char* words;
  };
  static const Phase kPhases[] = {
      {"init", "while starting up"},
      {"get_maxes", "while starting up"},
      {"get_appnum", "while starting up"},
      {"get_my_kvsname", "while starting up"},
      {"get_universe_size", "while starting up"},
      {"put", "while publishing its address"},
      {"barrier_in", "while waiting for the address exchange"},
      {"get", "while waiting for the address exchange"},
      {"publish_name", "while publishing a service name"},
      {"lookup_name", "while looking up a service name"},
      {"unpublish_name", "while unpublishing a service name"},
      {"finalize", "while leaving"},
      {"abort", "while aborting"},
  };
  for (const Phase& p : kPhases) {
    if (cmd == p.cmd) return p.words;
  }
  return "after its last PMI request";
}

std::string pmi1_ended_note(const std::string& request, bool past_exchange) {
  const std::string phase = past_exchange ? "after the address exchange" : pmi1_request_phase(request);
  return phase + "; its last PMI request: '" + request + "'";
}

}  // namespace zr
