#include "internal/dial/agent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/dial/grant.h"

namespace zc::dial {
namespace {

const std::string kToken = "Console_token-0123456789";

TEST(AgentPortTest, TheUrlsPortOrTheSchemesDefaultFrom1To65535) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"https://agent.example/console/", 443},
      {"http://127.0.0.1/console/", 80},
      {"http://127.0.0.1:8080/console/", 8080},
      {"https://agent.example:65535/console/", 65535},
      {"https://agent.example:0080/console/", 80},
      {"https://agent.example:0/console/", std::nullopt},
      {"https://agent.example:65536/console/", std::nullopt},
      {"https://agent.example:184467440737095516160443/console/", std::nullopt},
  };
  for (const auto& [prefix, port] : cases) {
    SCOPED_TRACE(prefix);
    const auto url = parseGrant(prefix + kToken);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(agentPort(url.value()), port);
  }
}

}  // namespace
}  // namespace zc::dial
