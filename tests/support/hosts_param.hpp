// A test run on this host alone or across namespace hosts, by its
// parameter: 0 for this host, else how many hosts (one agent each). The
// hosts come up before the test and must be empty of the job's processes
// after it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns_hosts.hpp"

namespace zt {

class HostsParam : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() == 0) return;
    hosts_ = std::make_unique<NetnsHosts>(GetParam());
    ASSERT_TRUE(hosts_->ok()) << hosts_->error();
  }
  void TearDown() override {
    if (hosts_ != nullptr) {
      EXPECT_TRUE(hosts_->all_empty_after(5000));
    }
  }

  // zavare_run's options that spread the job over the hosts, `per_host`
  // slots each; none on this host alone.
  std::vector<std::string> host_options(int per_host) const {
    if (hosts_ == nullptr) return {};
    return {"--hosts", hosts_->hosts(per_host), "--bind", hosts_->launcher_address(), "--rsh", hosts_->rsh()};
  }

  std::unique_ptr<NetnsHosts> hosts_;
};

// Names the parameter in test names: "this_host", "2_hosts".
inline std::string hosts_param_name(const ::testing::TestParamInfo<int>& info) {
  return info.param == 0 ? "this_host" : std::to_string(info.param) + "_hosts";
}

}  // namespace zt
