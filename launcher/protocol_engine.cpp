#include "protocol_engine.hpp"
