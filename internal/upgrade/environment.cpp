/*
 * Builds the environment block for a started binary in two steps: environmentWith copies `environ`
 * into owned strings, leaving out each changed variable and appending its new value if there is
 * one, and pointersTo lays a pointer array over those strings.
 */
#include "internal/upgrade/environment.h"

#include <algorithm>

extern char** environ;

namespace zc::upgrade {

std::vector<std::string> environmentWith(std::initializer_list<Variable> changes) {
  std::vector<std::string> env;
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string_view entry(*v);
    const auto name = entry.substr(0, entry.find('='));
    if (std::none_of(changes.begin(), changes.end(),
                     [&](const Variable& change) { return change.name == name; })) {
      env.emplace_back(entry);
    }
  }
  for (const auto& change : changes) {
    if (change.value) {
      env.push_back(std::string(change.name) + '=' + *change.value);
    }
  }
  return env;
}

// The pointers lead into `env`, which must outlive them unchanged.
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
