// What the service's registry holds, as the tests look at it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/session/service.h"

namespace zc::test {

// The numbers of the viewers joined to `key`, in order; none when nothing is registered.
inline std::vector<std::uint64_t> viewerNumbers(const session::Service& service,
                                                const std::string& key) {
  std::vector<std::uint64_t> out;
  if (auto att = service.registered(key)) {
    for (const auto& [number, viewer] : att->viewers) {
      out.push_back(number);
    }
    std::sort(out.begin(), out.end());
  }
  return out;
}

}  // namespace zc::test
