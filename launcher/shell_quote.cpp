#include "shell_quote.hpp"
