// An environment as a map, so that what reads it can be tested with any.
#pragma once

#include <map>
#include <string>

namespace zr {

using EnvMap = std::map<std::string, std::string>;

// From a NULL-ended "NAME=VALUE" array such as environ; entries without
// '=' are skipped, and the first of a repeated NAME wins, as getenv does.
EnvMap env_map(const char* const* envp);

// The value of `name`, or nullptr when it is unset.
const std::string* env_get(const EnvMap& env, const std::string& name);

}  // namespace zr
