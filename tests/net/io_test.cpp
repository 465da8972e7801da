/*
 * Runs writeAll against a writer that follows a script of byte counts and errors, and compares the
 * resulting error, the bytes received and the number of calls.
 */
#include "internal/net/io.h"

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "tests/support/io_fixture.h"
#include "tests/support/scripted_writer.h"

namespace zc::net {
namespace {

class IoTest : public test::IoFixture {};

TEST_F(IoTest, WriteAllRepeatsUntilEveryByteIsTakenOrAWriteFails) {
  const auto pipe = make_error_code(asio::error::broken_pipe);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<test::ScriptedWriter::Step> steps;
    std::error_code result;
    std::string received;
  };
  const std::vector<Case> cases = {
      {"short writes", "0123456789", {{3, {}}, {3, {}}, {100, {}}}, {}, "0123456789"},
      {"a write that takes nothing",
       "0123456789",
       {{4, {}}, {0, {}}},
       make_error_code(IoErrc::short_write),
       "0123"},
      {"a failure with some bytes", "0123456789", {{4, pipe}}, pipe, "0123"},
      {"nothing to write", "", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedWriter writer(c.steps);
    std::error_code ec;
    run([&]() -> asio::awaitable<void> { ec = co_await writeAll(writer, asio::buffer(c.bytes)); });
    EXPECT_EQ(ec, c.result);
    EXPECT_EQ(writer.received, c.received);
    // Calls must match the script's length, so nothing is retried after a failure and an empty
    // buffer causes no write. Ten bytes against steps of 3, 3 and 100 go out as 3 + 3 + 4, in
    // three calls.
    EXPECT_EQ(writer.calls, c.steps.size());
  }
}

}  // namespace
}  // namespace zc::net
