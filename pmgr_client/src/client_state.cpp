/*
 * Every client_state() call returns the same process-wide record by reference.
 */
#include "client_state.hpp"

namespace pmgr {

namespace {
ClientState the_state;
}

ClientState& client_state() { return the_state; }

}  // namespace pmgr
