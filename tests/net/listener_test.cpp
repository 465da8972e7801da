#include "internal/net/listener.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zc::net {
namespace {

TEST(AcceptMayRecover, OnlyAShortageOrAConnectionGoneBeforeItWasTaken) {
  struct Case {
    int errnum;
    bool recovers;
  };
  const std::vector<Case> cases = {
      {EMFILE, true},       {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
      {ECONNABORTED, true}, {EBADF, false}, {EINVAL, false}, {ENOTSOCK, false},
      {EOPNOTSUPP, false},  {EPERM, false}, {EFAULT, false},
  };
  // Asio's own category is what a real acceptor reports.
  const std::vector<const std::error_category*> categories = {
      &asio::error::get_system_category(), &std::system_category(), &std::generic_category()};
  for (const auto& c : cases) {
    for (const auto* category : categories) {
      SCOPED_TRACE(std::string(category->name()) + " " + std::to_string(c.errnum));
      EXPECT_EQ(acceptMayRecover(std::error_code(c.errnum, *category)), c.recovers);
    }
  }
  // The same number in another category is another error.
  EXPECT_FALSE(acceptMayRecover(std::error_code(EMFILE, brokerCategory())));
  EXPECT_FALSE(acceptMayRecover(asio::error::operation_aborted));
}

}  // namespace
}  // namespace zc::net
