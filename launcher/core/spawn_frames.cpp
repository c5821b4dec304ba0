#include "spawn_frames.hpp"

#include "frame_codec.hpp"

namespace zr {

using namespace frame_codec;

namespace {

// A spawn asks for few processes per app; a claim beyond this is an
// attack or a fault, refused before anything is reserved for it.
constexpr int32_t kMaxSpawnProcs = 1 << 20;

void put_apps(Writer& w, const std::vector<SpawnApp>& apps) {
  w.u32(static_cast<uint32_t>(apps.size()));
  for (const SpawnApp& a : apps) {
    put_strings(w, a.argv);
    put_strings(w, a.env);
    w.str(a.wdir).i32(a.procs);
    put_strings(w, a.hosts);
  }
}

void get_apps(Reader& r, std::vector<SpawnApp>* apps) {
  const size_t n = r.count("app list", 20);
  apps->clear();
  for (size_t i = 0; i < n && r.ok(); ++i) {
    SpawnApp a;
    a.argv = strings(r, "argv");
    a.env = strings(r, "env");
    a.wdir = r.str("working directory");
    a.procs = r.i32("process count");
    a.hosts = strings(r, "hosts");
    if (r.ok() && a.argv.empty()) r.fail("an app without a program");
    if (r.ok() && (a.procs < 1 || a.procs > kMaxSpawnProcs)) {
      r.fail("an app of " + std::to_string(a.procs) + " processes");
    }
    apps->push_back(std::move(a));
  }
}

}  // namespace

std::vector<uint8_t> encode(const SpawnRequest& m) {
  Writer w(FrameType::kSpawnRequest, 64);
  w.u32(m.id).i32(m.parent);
  put_apps(w, m.apps);
  return w.done();
}

std::vector<uint8_t> encode(const SpawnLaunch& m) {
  Writer w(FrameType::kSpawnLaunch, 64 + 8 * m.proc_host.size());
  w.i32(m.spawn).str(m.nspace).i32(m.first).i32(m.parent).i32(m.universe);
  put_apps(w, m.apps);
  w.u32(static_cast<uint32_t>(m.proc_host.size()));
  for (size_t i = 0; i < m.proc_host.size(); ++i) {
    w.i32(i < m.proc_app.size() ? m.proc_app[i] : 0).i32(m.proc_host[i]);
  }
  return w.done();
}

std::vector<uint8_t> encode(const SpawnStarted& m) {
  return Writer(FrameType::kSpawnStarted, 9 + m.error.size())
      .i32(m.spawn)
      .u8(m.ok ? 1 : 0)
      .str(m.error)
      .done();
}

std::vector<uint8_t> encode(const SpawnAnswer& m) {
  return Writer(FrameType::kSpawnAnswer, 13 + m.nspace.size() + m.error.size())
      .u32(m.id)
      .u8(m.ok ? 1 : 0)
      .str(m.nspace)
      .str(m.error)
      .done();
}

std::vector<uint8_t> encode(const SpawnGo& m) {
  return Writer(FrameType::kSpawnGo, 4).i32(m.spawn).done();
}

bool decode(const Frame& f, SpawnGo* m, std::string* error) {
  Reader r(f, FrameType::kSpawnGo, error);
  m->spawn = r.i32("spawn");
  if (r.ok() && m->spawn < 1) r.fail("spawn " + std::to_string(m->spawn));
  return r.finish();
}

bool decode(const Frame& f, SpawnRequest* m, std::string* error) {
  Reader r(f, FrameType::kSpawnRequest, error);
  m->host = 0;
  m->id = r.u32("request id");
  m->parent = r.rank("parent");
  get_apps(r, &m->apps);
  if (r.ok() && m->apps.empty()) r.fail("a spawn of no app");
  return r.finish();
}

bool decode(const Frame& f, SpawnLaunch* m, std::string* error) {
  Reader r(f, FrameType::kSpawnLaunch, error);
  m->spawn = r.i32("spawn");
  m->nspace = r.str("namespace");
  m->first = r.rank("first id");
  m->parent = r.rank("parent");
  m->universe = r.i32("universe size");
  get_apps(r, &m->apps);
  const size_t n = r.count("process list", 8);
  m->proc_app.clear();
  m->proc_host.clear();
  for (size_t i = 0; i < n && r.ok(); ++i) {
    const int32_t app = r.i32("app");
    const int32_t host = r.rank("host");
    if (r.ok() && (app < 0 || static_cast<size_t>(app) >= m->apps.size())) {
      r.fail("a process of app " + std::to_string(app) + " of " + std::to_string(m->apps.size()));
    }
    m->proc_app.push_back(app);
    m->proc_host.push_back(host);
  }
  if (r.ok() && m->spawn < 1) r.fail("spawn " + std::to_string(m->spawn));
  if (r.ok() && n == 0) r.fail("a spawn of no process");
  return r.finish();
}

bool decode(const Frame& f, SpawnStarted* m, std::string* error) {
  Reader r(f, FrameType::kSpawnStarted, error);
  m->host = 0;
  m->spawn = r.i32("spawn");
  const uint8_t ok = r.u8("outcome");
  if (r.ok() && ok > 1) r.fail("outcome is " + std::to_string(ok) + ", not 0 or 1");
  m->ok = ok == 1;
  m->error = r.str("error");
  return r.finish();
}

bool decode(const Frame& f, SpawnAnswer* m, std::string* error) {
  Reader r(f, FrameType::kSpawnAnswer, error);
  m->host = 0;
  m->id = r.u32("request id");
  const uint8_t ok = r.u8("outcome");
  if (r.ok() && ok > 1) r.fail("outcome is " + std::to_string(ok) + ", not 0 or 1");
  m->ok = ok == 1;
  m->nspace = r.str("namespace");
  m->error = r.str("error");
  return r.finish();
}

}  // namespace zr
