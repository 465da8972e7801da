// The environment a binary started by the broker gets: this process's own, with changes.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc::upgrade {

// A variable set to its value, or left out where it has none.
struct Variable {
  std::string_view name;
  std::optional<std::string> value;
};

// This process's environment with `changes` made.
std::vector<std::string> environmentWith(std::initializer_list<Variable> changes);

// Pointers to each of `env`, and a null pointer after them, as exec and spawn take them.
std::vector<char*> pointersTo(std::vector<std::string>& env);

}  // namespace zc::upgrade
