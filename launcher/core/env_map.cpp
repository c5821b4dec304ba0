#include "env_map.hpp"

#include <string.h>

namespace zr {

EnvMap env_map(const char* const* envp) {
  EnvMap env;
  for (const char* const* p = envp; p != nullptr && *p != nullptr; ++p) {
    const char* eq = strchr(*p, '=');
    if (eq == nullptr) continue;
    env.emplace(std::string(*p, eq), std::string(eq + 1));
  }
  return env;
}

const std::string* env_get(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

}  // namespace zr
