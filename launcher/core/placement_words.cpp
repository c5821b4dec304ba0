/*
 * Turns placement options into settled fields of Options: ranks per host, a rank file's hosts and
 * slots, and a rank count when none was given. Each step returns "" or a message. apply_ppr has to
 * run before default_rank_count, which multiplies the mapping.ppn it sets. A rank file that was
 * applied sets *have_np, and with that flag passed on, default_rank_count leaves np alone.
 */
#include "placement_words.hpp"

#include <algorithm>

#include "rankfile.hpp"

namespace zr {

namespace {

constexpr int64_t kMostRanks = 178956970;  // -n's own limit

std::string counted_cpus(const CountCpus& count, CpuCounts* out, const std::string& what) {
  if (!count) return what + ": this host's CPUs cannot be counted here";
  const std::string why = count(out);
  return why.empty() ? "" : what + ": " + why;
}

std::string ppr_text(const Ppr& ppr) {
  // Indexed by the enum's value, so the words must stay in the order of PprObject.
  static const char* const kWords[] = {"node", "package", "numa", "core", "hwthread"};
  return "ppr:" + std::to_string(ppr.per_object) + ":" + kWords[static_cast<int>(ppr.object)];
}

int64_t distinct_hosts(const std::vector<HostSlots>& hosts) {
  std::vector<std::string> names;
  for (const HostSlots& h : hosts) {
    if (std::find(names.begin(), names.end(), h.host) == names.end()) names.push_back(h.host);
  }
  return static_cast<int64_t>(names.size());
}

}  // namespace

std::string apply_ppr(Options* o, bool bind_given, const CountCpus& count) {
  if (o->ppr.per_object == 0) return "";
  const std::string what = "--map-by " + ppr_text(o->ppr);
  if (o->mapping.ppn > 0) return what + " cannot be used with --ppn";
  int64_t per_host = o->ppr.per_object;
  // ppr:4:node gives 4 ranks per host without counting anything. Other objects are counted on this
  // host, and the result becomes the ppn of every host in the job.
  if (o->ppr.object != PprObject::kNode) {
    CpuCounts c;
    std::string why = counted_cpus(count, &c, what);
    if (!why.empty()) return why;
    per_host = ppr_ranks_per_host(o->ppr, c);
    if (per_host <= 0) {
      return what + ": this host has no " + ppr_object_name(o->ppr.object) + " to count";
    }
  }
  // Checked while still 64 bits wide, so that the cast below cannot cut the number.
  if (per_host > kMostRanks) return what + ": " + std::to_string(per_host) + " ranks per host";
  o->mapping.ppn = static_cast<int32_t>(per_host);
  // The binding that comes with the ppr is only a default: with bind_given, or cpus_per_rank other
  // than 1, bind_to and ranks_per_object keep their values.
  if (!bind_given && o->cpus_per_rank == 1 && ppr_binding(o->ppr) != BindTo::kNone) {
    o->bind_to = ppr_binding(o->ppr);
    o->ranks_per_object = o->ppr.per_object;
  }
  return "";
}

std::string apply_rankfile(Options* o, bool np_given, bool bind_given, bool* have_np,
                           const ReadFile& read_file) {
  if (o->rankfile.empty()) return "";
  const std::string name = "--rankfile '" + o->rankfile + "'";
  if (o->external_ranks) return "--rankfile cannot be used with --external-ranks";
  if (o->ppr.per_object > 0 || o->mapping.ppn > 0 || o->mapping.by != MapBy::kSlot) {
    return "--rankfile places every rank itself; it cannot be used with --map-by or --ppn";
  }
  if (bind_given || o->cpus_per_rank > 1) {
    return "--rankfile binds every rank to its slots; it cannot be used with --bind-to or "
           "--cpus-per-rank";
  }
  std::string text, error;
  if (!read_file(o->rankfile, &text, &error)) return name + ": " + error;
  std::vector<RankfileLine> lines;
  error = parse_rankfile(text, &lines);
  if (!error.empty()) return name + ": " + error;
  int32_t np = o->np;
  if (!np_given) {
    // The highest rank decides: lines for ranks 0, 1 and 3 give np 4, and the check below then
    // refuses the file because rank 2 has no line.
    np = 0;
    for (const RankfileLine& l : lines) np = std::max(np, l.rank + 1);
  }
  // Every rank of the job has its line; lines past the job are not used,
  // as mpirun does with them.
  std::vector<const RankfileLine*> of_rank(static_cast<size_t>(np), nullptr);
  // of_rank points into `lines`, which must therefore stay unchanged until the last loop is done.
  for (const RankfileLine& l : lines) {
    if (l.rank < np) of_rank[static_cast<size_t>(l.rank)] = &l;
  }
  // After this loop no pointer in of_rank is null, which the next loop relies on.
  for (int32_t r = 0; r < np; ++r) {
    if (of_rank[static_cast<size_t>(r)] == nullptr) {
      return name + ": no line for rank " + std::to_string(r) + " (the job has " +
             std::to_string(np) + (np == 1 ? " rank)" : " ranks)");
    }
  }
  // The earlier list only serves to check names, and when empty it admits any host. The new list
  // is built in rank order with a slot for each rank placed: ranks 0, 1, 2 on b, a, b give hosts b
  // (2 slots) and a (1), and rank_host 0, 1, 0. Listed hosts without a rank drop out. Each name
  // appears once, so these indexes match the distinct hosts that place_ranks derives.
  const std::vector<HostSlots> listed = o->hosts;
  std::vector<HostSlots> hosts;
  o->mapping.rank_host.clear();
  o->rank_slots.clear();
  for (const RankfileLine* l : of_rank) {
    if (!listed.empty() &&
        std::none_of(listed.begin(), listed.end(),
                     [&](const HostSlots& h) { return h.host == l->host; })) {
      return name + ": line " + std::to_string(l->line) + ": host '" + l->host + "' is not " +
             (o->batch_source.empty() && o->launcher != Launcher::kSlurm ? "in the host list"
                                                                         : "in the allocation");
    }
    auto at = std::find_if(hosts.begin(), hosts.end(),
                           [&](const HostSlots& h) { return h.host == l->host; });
    if (at == hosts.end()) {
      hosts.push_back({l->host, 0, 0});
      // push_back may move the elements, so `at` is taken anew.
      at = hosts.end() - 1;
    }
    at->slots++;
    o->mapping.rank_host.push_back(static_cast<int32_t>(at - hosts.begin()));
    o->rank_slots.push_back(l->slot);
  }
  // Options takes the new hosts and np only here, once every line has passed.
  o->hosts = hosts;
  o->np = np;
  *have_np = true;
  return "";
}

std::string default_rank_count(Options* o, bool* have_np, const CountCpus& count) {
  if (!*have_np && !o->external_ranks) {
    int64_t n = 0;
    if (o->mapping.ppn > 0) {
      // A host named twice counts once, and an empty list counts as one host: ppn 4 over a, b, a
      // gives 8.
      n = int64_t{o->mapping.ppn} * std::max<int64_t>(distinct_hosts(o->hosts), 1);
    } else if (!o->hosts.empty()) {
      // An entry with fewer than 1 slot counts as 1, as place_ranks deals it.
      for (const HostSlots& h : o->hosts) n += std::max(h.slots, 1);
    } else if (count) {
      CpuCounts c;
      const std::string why = count(&c);
      if (!why.empty()) return "without -n, a rank per " +
                               std::string(o->use_hwthread_cpus ? "hardware thread" : "core") +
                               ": " + why;
      n = o->use_hwthread_cpus ? c.hwthreads : c.cores;
    }
    if (n <= 0) return "";  // parse_options asks for -n
    if (n > kMostRanks) {
      return "without -n: " + std::to_string(n) + " ranks are more than " +
             std::to_string(kMostRanks);
    }
    o->np = static_cast<int32_t>(n);
    *have_np = true;
  }
  // A count derived from ppn above equals `most` and passes, so this stops an np that was already
  // set: with ppn 4 on 2 hosts, 8 ranks pass and 9 are refused.
  if (*have_np && o->ppr.per_object > 0 && !o->oversubscribe) {
    const int64_t hosts = std::max<int64_t>(distinct_hosts(o->hosts), 1);
    const int64_t most = int64_t{o->mapping.ppn} * hosts;
    if (o->np > most) {
      return "-n " + std::to_string(o->np) + ": more ranks than --map-by " + ppr_text(o->ppr) +
             " gives (" + std::to_string(most) + " on " + std::to_string(hosts) +
             (hosts == 1 ? " host" : " hosts") + ") (--oversubscribe allows that)";
    }
  }
  return "";
}

}  // namespace zr
