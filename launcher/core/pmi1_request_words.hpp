// What a rank was doing, in words, judged by its last PMI-1 request: a
// user reads "while waiting for the address exchange" where the wire says
// "cmd=get kvsname=... key=-allgather-shm-1-1".
#pragma once

#include <string>

namespace zr {

// "while starting up", "while publishing its address", "while waiting for
// the address exchange", "while leaving" or "while aborting"; for a
// request of no known phase, "after its last PMI request".
std::string pmi1_request_phase(const std::string& request);

// For the message about a rank that ended unfinalized: the phase, then the
// request as detail ("while ...; its last PMI request: '...'"). A rank
// past the address exchange, waiting for nothing, was doing its own work
// when it left, perhaps long after: "after the address exchange; ...".
std::string pmi1_ended_note(const std::string& request, bool past_exchange);

}  // namespace zr
