// The plain PMIx client of the server's names and connects
// (tests/pmix_names_rank.c) and what it prints with n ranks when each
// answer is right.
#pragma once

#include <string>
#include <vector>

namespace zt {

std::string pmix_names_rank();
std::vector<std::string> pmix_names_lines(int n);

}  // namespace zt
