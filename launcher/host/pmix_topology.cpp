#include "pmix_topology.hpp"

#include <deque>
#include <mutex>
#include <string>

namespace zr {

namespace {

struct Loan {
  std::shared_ptr<HostTopology> topology;
  std::string source;
  pmix_topology_t lent;
};

std::mutex g_loans_mutex;
// Every topology lent in this process (a second server of the process
// finds the library holding the first). Never destroyed: the library's
// threads outlive the process's static objects.
std::deque<Loan>* g_loans = new std::deque<Loan>;

}  // namespace

pmix_topology_t* lent_topology(const std::shared_ptr<HostTopology>& topology) {
  if (topology == nullptr || !topology->load().empty() || topology->hwloc() == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_loans_mutex);
  g_loans->push_back(Loan{topology, topology->made_by(), {}});
  Loan& loan = g_loans->back();
  // The library copies the name, and keeps the topology itself.
  loan.lent.source = &loan.source[0];
  loan.lent.topology = topology->hwloc();
  return &loan.lent;
}

}  // namespace zr
