// The environment a binary started by the broker gets: this process's own, with changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zc::upgrade {

// This process's environment without the variable `name`, and with it set to `value`.
std::vector<std::string> environmentWith(std::string_view name, std::string_view value);

// Pointers to each of `env`, and a null pointer after them, as exec and spawn take them.
std::vector<char*> pointersTo(std::vector<std::string>& env);

}  // namespace zc::upgrade
