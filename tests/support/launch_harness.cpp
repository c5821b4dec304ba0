#include "launch_harness.hpp"

#include <stdlib.h>

namespace zt {

std::string scenario_path() { return std::string(ZAVARE_BIN_DIR) + "/tests/client_scenario"; }
std::string driver_path() { return std::string(ZAVARE_BIN_DIR) + "/process/zavare_test"; }

std::vector<std::string> LaunchEnv::build() const {
  std::vector<std::string> env = {
      "ZAVARE_HOST=" + host,
      "ZAVARE_PORT=" + std::to_string(port),
      "ZAVARE_NPROCS=" + std::to_string(nprocs),
      "ZAVARE_RANK=" + std::to_string(rank),
      "ZAVARE_ID=" + std::to_string(id),
      "SMP_ID=" + std::to_string(smp_id),
      "SMP_PROCESS=" + std::to_string(smp_process),
  };
  if (timeout) env.push_back("ZAVARE_TIMEOUT=" + *timeout);
  env.insert(env.end(), extra.begin(), extra.end());
  // Sanitizer builds read their settings from the environment.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::unique_ptr<Subprocess> start_scenario(const std::vector<std::string>& args,
                                             const LaunchEnv& env) {
  std::vector<std::string> argv = {"client_scenario"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Subprocess>(scenario_path(), argv, env.build());
}

std::unique_ptr<Subprocess> start_driver(const LaunchEnv& env) {
  return std::make_unique<Subprocess>(driver_path(), std::vector<std::string>{"zavare_test"},
                                        env.build());
}

std::string exchange_output(const Bytes& table, const std::vector<int32_t>& pids,
                            const std::string& hostnames) {
  std::string out = "exchange=1\nalladdrs=" + hex(table) + std::string(64, 'e') + "\npids=";
  for (size_t i = 0; i < pids.size(); ++i) out += (i ? "," : "") + std::to_string(pids[i]);
  return out + "\nhostnames=" + hostnames + "\n";
}

::testing::AssertionResult serve_exchange(FakeLauncher& launcher, const Bytes& table) {
  if (!launcher.accept_client()) return ::testing::AssertionFailure() << "no connection";
  std::optional<Hello> hello = launcher.read_hello(false);
  if (!hello) return ::testing::AssertionFailure() << "hello incomplete";
  if (!launcher.send(table)) return ::testing::AssertionFailure() << "table not sent";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult wait_for_output(Subprocess& child, const std::string& text,
                                           int timeout_ms) {
  if (child.wait_until([&] { return child.out().find(text) != std::string::npos; },
                       timeout_ms)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no \"" << text << "\" on stdout; stdout: \""
                                       << child.out() << "\" stderr: \"" << child.err()
                                       << "\" state: " << (child.running() ? "running" : child.describe());
}

::testing::AssertionResult wait_for_exit(Subprocess& child, int timeout_ms) {
  if (child.wait_exit(timeout_ms)) return ::testing::AssertionSuccess();
  child.kill_and_reap();
  return ::testing::AssertionFailure() << "still running after " << timeout_ms
                                       << " ms; stdout: \"" << child.out() << "\" stderr: \""
                                       << child.err() << "\"";
}

LaunchEnv two_process_env(const FakeLauncher& launcher, std::optional<std::string> timeout) {
  LaunchEnv env;
  env.port = launcher.port();
  env.nprocs = 2;
  env.rank = 1;
  env.timeout = std::move(timeout);
  return env;
}

const Bytes& two_process_table() {
  static const Bytes t = pattern(12 * 2, 0x21);
  return t;
}

const std::string& two_process_exchanged() {
  static const std::string out =
      exchange_output(two_process_table(), {0x5a5a5a5a, 0x5a5a5a5a}, "untouched");
  return out;
}

}  // namespace zt
