// Built without the PMIx server library: there is no service to offer, and
// the options refuse to ask for one.
#include "pmix_service.hpp"

namespace zr {

// The header only declares Impl, but the unique_ptr member needs the complete type where the
// constructor and destructor are defined, so an empty one stands here. impl_ stays null, and no
// method below touches it.
struct PmixService::Impl {};

bool PmixService::available() { return false; }
PmixService::PmixService(EventLoop&, PmixServiceConfig, PmixObserver&) {}
PmixService::~PmixService() = default;
// A non-empty result means failure to the caller; *env is left as it was.
std::string PmixService::open(int32_t, std::vector<std::string>*) {
  return "this build has no PMIx server";
}
void PmixService::await_start() {}
void PmixService::fence_out(const std::vector<uint8_t>&) {}
void PmixService::names_answer(const NameAnswer&) {}
void PmixService::collective_out(const PmixCollectiveOut&) {}
void PmixService::spawn_answer(const SpawnAnswer&) {}
void PmixService::dmodex_fetch(const DmodexFetch&) {}
void PmixService::dmodex_answer(const DmodexAnswer&) {}
// Refuses as open() does, since an empty string would report the namespace as registered.
std::string PmixService::register_spawn(const SpawnLaunch&, const std::vector<std::string>&, int32_t) {
  return "this build has no PMIx server";
}
std::string PmixService::open_spawned(const SpawnLaunch&, int32_t, std::vector<std::string>*) {
  return "this build has no PMIx server";
}
// Empty means there is no note to add: no rank can have connected.
std::string PmixService::ended_note(int32_t) { return {}; }
void PmixService::end() {}
void PmixService::remove_files() {}

}  // namespace zr
