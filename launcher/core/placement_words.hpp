// The placement words of the command line that need more than the words
// themselves: --map-by ppr:N:OBJECT and the rank count it gives, --rankfile,
// and the rank count when -n is not given. Called by parse_options; each
// returns "" or the usage error's text.
#pragma once

#include "cpu_counts.hpp"
#include "options.hpp"
#include "read_file.hpp"

namespace zr {

// ppr: every host takes N per object of this host's kind (hosts whose
// topology zavare_run cannot see are taken to be like this one), which is
// --ppn of that many; bound to the object, N ranks each, unless --bind-to
// or --cpus-per-rank said otherwise.
std::string apply_ppr(Options* o, bool bind_given, const CountCpus& count);

// --rankfile: reads the file, places every rank on its line's host (which
// must be in the host list or allocation when there is one) and keeps its
// slot list. Without -n (`np_given` false) the file's ranks are the job.
std::string apply_rankfile(Options* o, bool np_given, bool bind_given, bool* have_np,
                           const ReadFile& read_file);

// Without -n outside an allocation: a rank per slot of the host list
// (--ppn's count per host when given), or per core of this host without
// one (per hardware thread with --use-hwthread-cpus). Then, with ppr,
// more ranks than it gives need --oversubscribe.
std::string default_rank_count(Options* o, bool* have_np, const CountCpus& count);

}  // namespace zr
