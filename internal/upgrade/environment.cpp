#include "internal/upgrade/environment.h"

extern char** environ;

namespace zc::upgrade {

std::vector<std::string> environmentWith(std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + '=';
  std::vector<std::string> env;
  for (char** v = environ; *v != nullptr; ++v) {
    if (!std::string_view(*v).starts_with(prefix)) {
      env.emplace_back(*v);
    }
  }
  env.push_back(prefix + std::string(value));
  return env;
}

std::vector<char*> pointersTo(std::vector<std::string>& env) {
  std::vector<char*> pointers;
  pointers.reserve(env.size() + 1);
  for (auto& v : env) {
    pointers.push_back(v.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace zc::upgrade
