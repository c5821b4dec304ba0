#include "peer_check.hpp"
