// Starting a client under test as a child process aimed at a fake launcher,
// and the launcher steps most tests share.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "subprocess.hpp"
#include "wire_fixture.hpp"

namespace zt {

std::string scenario_path();  // the test client, tests/client_scenario
std::string driver_path();    // the launch test driver, process/zavare_test

// The environment a launcher gives one process, and nothing else but the
// sanitizer settings of the test run.
struct LaunchEnv {
  std::string host = "127.0.0.1";
  uint32_t port = 0;
  int32_t nprocs = 1;
  int32_t rank = 0;
  int32_t id = 5;
  int32_t smp_id = 0;
  int32_t smp_process = 1;
  std::optional<std::string> timeout;  // ZAVARE_TIMEOUT, absent when empty
  std::vector<std::string> extra;      // further "NAME=value" entries

  std::vector<std::string> build() const;
};

std::unique_ptr<Subprocess> start_scenario(const std::vector<std::string>& args,
                                             const LaunchEnv& env);
std::unique_ptr<Subprocess> start_driver(const LaunchEnv& env);

// What the "exchange" part of the test client prints for a table, the
// process ids and the host names ("untouched" when the client kept them).
std::string exchange_output(const Bytes& table, const std::vector<int32_t>& pids,
                            const std::string& hostnames);

// Rank 1 of a two-process job aimed at launcher, with ZAVARE_TIMEOUT as
// given (absent for nullopt); the table such a job receives; and what the
// test client prints once it has exchanged it (no debugger tables).
LaunchEnv two_process_env(const FakeLauncher& launcher, std::optional<std::string> timeout);
const Bytes& two_process_table();
const std::string& two_process_exchanged();

// Accepts the client, reads a hello without process id and answers with
// table.
::testing::AssertionResult serve_exchange(FakeLauncher& launcher, const Bytes& table);

// Lets the child run until its standard output holds text.
::testing::AssertionResult wait_for_output(Subprocess& child, const std::string& text,
                                           int timeout_ms = 10000);

// Waits for the child to end; fails when it is still running after
// timeout_ms (it is then killed).
::testing::AssertionResult wait_for_exit(Subprocess& child, int timeout_ms = 15000);

}  // namespace zt
