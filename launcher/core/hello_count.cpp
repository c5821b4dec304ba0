#include "hello_count.hpp"

#include <limits>

#include "wire_format.hpp"

namespace zr {

std::string hello_count_error(int32_t nprocs, bool aggregation, int32_t count, int32_t job_count,
                              int64_t* slot) {
  if (count < -1) return "aggregation count " + std::to_string(count) + " below -1";
  int32_t table = 0;
  if (nprocs <= 0 || !pmgr::address_table_size(nprocs, aggregation, count, &table)) {
    return "aggregation count " + std::to_string(count) + " makes the address table of " +
           std::to_string(nprocs) + " ranks larger than " +
           std::to_string(std::numeric_limits<int32_t>::max()) + " bytes";
  }
  const int32_t expected = aggregation ? job_count : 0;
  if (expected != kCountUnknown && count != expected) {
    return "aggregation count " + std::to_string(count) + " differs from the job's " +
           std::to_string(expected);
  }
  *slot = table / nprocs;
  return {};
}

}  // namespace zr
