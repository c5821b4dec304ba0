// Where a spawn's processes go, which ids they take, when a spawn is
// answered, and how their ends count in the job's.
#include "spawn_plan.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "job_end.hpp"

namespace zr {
namespace {

SpawnApp app(int32_t procs, std::vector<std::string> hosts = {}) {
  SpawnApp a;
  a.argv = {"./w"};
  a.procs = procs;
  a.hosts = std::move(hosts);
  return a;
}

// Free slots first, in host order; then round robin from where the last
// placement left off; an app's hosts confine it; ended processes free
// their slots.
TEST(SpawnPlacer, FillsFreeSlotsFirstThenGoesRoundTheHosts) {
  SpawnPlacer p({{"a", 2, 1}, {"b", 2, 2}, {"c", 1, 0}});
  EXPECT_EQ(p.universe(), 5);
  std::string error;
  EXPECT_EQ(p.place({app(2)}, &error), (std::vector<int32_t>{0, 2})) << error;
  // Every slot is taken now: round robin, on and on.
  EXPECT_EQ(p.place({app(4)}, &error), (std::vector<int32_t>{0, 1, 2, 0}));
  EXPECT_EQ(p.place({app(1), app(2, {"c", "b"})}, &error), (std::vector<int32_t>{1, 2, 1}));
  const struct {
    std::vector<SpawnApp> apps;
    const char* error;
  } refused[] = {
      {{app(1, {"nowhere"})}, "the host 'nowhere' is not one of the job's hosts"},
      {{app(0)}, "a spawn asked for 0 processes"},
      {{}, "a spawn asked for no process"},
  };
  for (const auto& r : refused) {
    EXPECT_TRUE(p.place(r.apps, &error).empty());
    EXPECT_EQ(error, r.error);
  }
  SpawnPlacer q({{"a", 1, 1}, {"b", 1, 1}});
  EXPECT_EQ(q.place({app(1)}, &error), (std::vector<int32_t>{0}));
  q.ended(1);
  q.ended(1);  // a host never goes below no process
  EXPECT_EQ(q.place({app(2)}, &error), (std::vector<int32_t>{1, 1}));
}

// Slots come from the host list, added up on the serving host that runs
// a placed host's ranks (two names of this host serve as one); a host of
// the list without ranks serves no spawn; no host list: this host's CPUs.
TEST(SpawnHosts, TakeTheHostListsSlotsOfTheHostsThatRunRanks) {
  // Hosts a (here) and b both served by host 0, c by host 1, d runs none.
  const std::vector<SpawnHost> got =
      spawn_hosts({"a", "c"}, {{"a", 2}, {"b", 3}, {"c", 4}, {"d", 8}}, {"a", "b", "c", "d"},
                  {0, 0, 1, 2}, {0, 0, 0, 1}, 16);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[0].slots, 5);
  EXPECT_EQ(got[0].used, 3);
  EXPECT_EQ(got[1].slots, 4);
  EXPECT_EQ(got[1].used, 1);
  const std::vector<SpawnHost> alone = spawn_hosts({"here"}, {}, {"here"}, {0, 0}, {0, 0}, 16);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].slots, 16);
  EXPECT_EQ(spawn_hosts({"here"}, {}, {"here"}, std::vector<int>(20, 0), std::vector<int32_t>(20, 0), 16)[0].slots,
            20)
      << "never fewer slots than ranks";
}

// Ids follow the job's ranks, spawn after spawn; a spawn is answered once
// every host is ready, or at the first that is not, or when a host is lost.
TEST(SpawnBook, TakesTheNextIdsAndAnswersOnceEveryHostIsReady) {
  SpawnBook book("zavare_7", 4, 2);
  SpawnRequest r;
  r.host = 1;
  r.id = 9;
  r.parent = 3;
  const SpawnLaunch l = book.begin(r, {app(2)}, {0, 0}, {0, 1}, 8);
  EXPECT_EQ(l.spawn, 1);
  EXPECT_EQ(l.first, 4);
  EXPECT_EQ(l.nspace, "zavare_7.spawn1");
  EXPECT_EQ(book.name(5), "rank 1 of spawn 1");
  EXPECT_EQ(book.name(2), "rank 2");
  int32_t go = -1;
  EXPECT_TRUE(book.started({1, 0, true, ""}, &go).empty());
  EXPECT_EQ(go, 0);
  EXPECT_TRUE(book.started({1, 0, true, ""}, &go).empty()) << "a host's news counts once";
  std::vector<SpawnAnswer> a = book.started({1, 1, true, ""}, &go);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(go, 1);
  EXPECT_TRUE(a[0].ok);
  EXPECT_EQ(a[0].host, 1);
  EXPECT_EQ(a[0].id, 9u);
  EXPECT_EQ(a[0].nspace, "zavare_7.spawn1");

  const SpawnLaunch second = book.begin(r, {app(1)}, {0}, {1}, 8);
  EXPECT_EQ(second.first, 6);
  a = book.started({2, 1, false, "cannot run './w': not found in PATH on b"}, &go);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].ok);
  EXPECT_EQ(go, 0);
  EXPECT_EQ(a[0].error, "cannot run './w': not found in PATH on b");
  EXPECT_TRUE(book.started({2, 0, true, ""}, &go).empty()) << "answered already";

  book.begin(r, {app(1)}, {0}, {0}, 8);
  a = book.host_lost(0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].error, "a host of the spawn was lost");
  EXPECT_EQ(book.processes(), 8);
}

// A spawned process that fails ends the job named by its spawn; the job
// is done once every spawned process has ended too, and those of a spawn
// that never started count as ended.
TEST(JobEndWithSpawns, SpawnedProcessesEndTheJobAsRanksDoAndItWaitsForThem) {
  JobEndConfig c;
  c.nprocs = 1;
  c.rank_hosts = {"a"};
  JobEnd end(c);
  end.rank_started(0, 100);
  end.rank_connected(0, 0);
  end.add_processes({"b", "b"}, {"rank 0 of spawn 1", "rank 1 of spawn 1"});
  end.add_processes({"a"}, {"rank 0 of spawn 2"});
  end.never_started(3, 4);
  end.rank_started(1, 101);
  end.rank_started(2, 102);
  end.rank_finalized(0);
  end.rank_exited(0, 0, 1);
  EXPECT_EQ(end.phase(), EndPhase::kRunning) << "its spawned processes still run";
  end.rank_exited(1, 0, 2);  // never connected, exit 0: as a plain program
  EXPECT_EQ(end.phase(), EndPhase::kRunning);
  EXPECT_EQ(end.rank_exited(2, SIGSEGV, 3), EndAction::kTerminate);
  EXPECT_EQ(end.phase(), EndPhase::kDone) << "everything ended";
  EXPECT_EQ(end.exit_status(), 139);
  EXPECT_EQ(end.message(), "zavare_run: rank 1 of spawn 1 (host b, pid 102) was killed by signal 11 (Segmentation fault) before finalizing");
}

}  // namespace
}  // namespace zr
