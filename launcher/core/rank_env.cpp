#include "rank_env.hpp"

#include <string.h>

#include <unordered_map>

namespace zr {

namespace {

const char* const kJobVariables[] = {
    "ZAVARE_HOST=", "ZAVARE_PORT=", "ZAVARE_NPROCS=", "ZAVARE_RANK=",
    "ZAVARE_ID=",   "SMP_ID=",      "SMP_PROCESS=",   "ZAVARE_TIMEOUT=",
    "USE_TOTALVIEW", "DOZIDU_AGGR_ENABLE=", "ZAVARE_APPNUM=",
    // What wrapper scripts read to pick a GPU or CPUs; an enclosing job's
    // values would name the wrong rank.
    "OMPI_COMM_WORLD_RANK=", "OMPI_COMM_WORLD_SIZE=", "OMPI_COMM_WORLD_LOCAL_RANK=",
    "OMPI_COMM_WORLD_LOCAL_SIZE=", "OMPI_COMM_WORLD_NODE_RANK=", "MPI_LOCALRANKID=",
    "MPI_LOCALNRANKS=",
    // An enclosing job's PMI-1 service: a rank of this job must never join
    // that job's key-value space, not even under --no-pmi.
    "PMI_FD=", "PMI_PORT=", "PMI_ID=", "PMI_RANK=", "PMI_SIZE=",
};

}  // namespace

bool is_job_variable(const std::string& assignment) {
  for (const char* prefix : kJobVariables) {
    size_t len = strlen(prefix);
    if (assignment.compare(0, len, prefix) == 0) {
      // USE_TOTALVIEW counts with or without a value.
      if (prefix[len - 1] == '=' || assignment.size() == len || assignment[len] == '=') {
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> inherited_environment(char** envp) {
  std::vector<std::string> out;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    if (!is_job_variable(*e)) out.emplace_back(*e);
  }
  return out;
}

Variables rank_variables(const JobVariables& job, int32_t rank, int32_t smp_id,
                         int32_t smp_process) {
  Variables vars = {
      {"ZAVARE_HOST", job.host},
      {"ZAVARE_PORT", std::to_string(job.port)},
      {"ZAVARE_NPROCS", std::to_string(job.nprocs)},
      {"ZAVARE_RANK", std::to_string(rank)},
      {"ZAVARE_ID", std::to_string(job.id)},
      {"SMP_ID", std::to_string(smp_id)},
      {"SMP_PROCESS", std::to_string(smp_process)},
      {"ZAVARE_TIMEOUT", std::to_string(job.timeout)},
      // The names mpirun and Hydra give the same facts. One job per host,
      // so the node rank is the local rank.
      {"OMPI_COMM_WORLD_RANK", std::to_string(rank)},
      {"OMPI_COMM_WORLD_SIZE", std::to_string(job.nprocs)},
      {"OMPI_COMM_WORLD_LOCAL_RANK", std::to_string(smp_id)},
      {"OMPI_COMM_WORLD_LOCAL_SIZE", std::to_string(smp_process)},
      {"OMPI_COMM_WORLD_NODE_RANK", std::to_string(smp_id)},
      {"MPI_LOCALRANKID", std::to_string(smp_id)},
      {"MPI_LOCALNRANKS", std::to_string(smp_process)},
  };
  if (job.debugger_tables) vars.emplace_back("USE_TOTALVIEW", "1");
  if (job.aggregation) vars.emplace_back("DOZIDU_AGGR_ENABLE", "1");
  return vars;
}

Variables passed_variables(const std::vector<std::string>& specs, char** envp) {
  Variables out;
  for (const std::string& spec : specs) {
    const size_t eq = spec.find('=');
    if (eq != std::string::npos) {
      out.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
      continue;
    }
    for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
      if (strncmp(*e, spec.c_str(), spec.size()) == 0 && (*e)[spec.size()] == '=') {
        out.emplace_back(spec, *e + spec.size() + 1);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> rank_environment(const std::vector<std::string>& base,
                                          const Variables& passed, const JobVariables& job,
                                          int32_t rank, int32_t smp_id, int32_t smp_process) {
  Variables vars = passed;
  const Variables own = rank_variables(job, rank, smp_id, smp_process);
  vars.insert(vars.end(), own.begin(), own.end());
  return with_variables(base, vars);
}

std::vector<std::string> with_variables(std::vector<std::string> base, const Variables& added) {
  std::unordered_map<std::string, size_t> at;
  at.reserve(base.size());
  for (size_t i = 0; i < base.size(); ++i) at.emplace(base[i].substr(0, base[i].find('=')), i);
  for (const auto& [name, value] : added) {
    auto it = at.find(name);
    if (it != at.end()) {
      base[it->second] = name + "=" + value;
    } else {
      at.emplace(name, base.size());
      base.push_back(name + "=" + value);
    }
  }
  return base;
}

void append_assignments(const std::vector<std::string>& assignments, Variables* out) {
  for (const std::string& e : assignments) {
    const size_t eq = e.find('=');
    if (eq != std::string::npos && eq > 0) out->emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
}

}  // namespace zr
