// What the service's registry holds, as the tests look at it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/session/service.h"

namespace zc::test {

// The console of kind `Console` registered under `key`; null when there is none.
template <class Console>
std::shared_ptr<Console> consoleAt(const session::Service& service, const std::string& key) {
  const auto* open = service.registered(key);
  if (open == nullptr) {
    return nullptr;
  }
  const auto* console = std::get_if<std::shared_ptr<Console>>(open);
  return console == nullptr ? nullptr : *console;
}

// The numbers of the viewers joined to `key`, in order; none when nothing is registered.
inline std::vector<std::uint64_t> viewerNumbers(const session::Service& service,
                                                const std::string& key) {
  std::vector<std::uint64_t> out;
  if (const auto* open = service.registered(key)) {
    std::visit(
        [&](const auto& console) {
          for (const auto& [number, viewer] : console->viewers()) {
            out.push_back(number);
          }
        },
        *open);
    std::sort(out.begin(), out.end());
  }
  return out;
}

}  // namespace zc::test
