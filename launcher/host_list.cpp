#include "host_list.hpp"
