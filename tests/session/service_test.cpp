/*
 * Joins admin-site connections to a Service whose dial is a fake, then looks at the error each
 * join gives, the dial count and the viewers registered under a key. The fixture numbers the
 * joins, so a test can tell which viewers a console has. The fake's switches make a dial slow,
 * failing or hanging, and its counter shows whether a join opened a console or shared one. Viewers
 * leave when a test closes the site's end, which shows in the service only once the loop has run.
 */
#include "internal/session/service.h"

#include <algorithm>
#include <optional>

#include <asio/steady_timer.hpp>

#include "internal/net/task.h"
#include "tests/support/fake_dial.h"
#include "tests/support/io_fixture.h"
#include "tests/support/lone_service.h"
#include "tests/support/loop.h"
#include "tests/support/registry.h"

namespace zc::session {
namespace {

using namespace std::chrono_literals;
using net::ConnectionPtr;
using test::FakeConsoles;

class ServiceTest : public test::IoFixture {
 protected:
  ServiceTest()
      : consoles_(std::make_shared<FakeConsoles>()),
        service_(test::loneService(io_.get_executor(), test::dialInto(consoles_))),
        ctx_(std::make_shared<net::StopContext>(io_.get_executor())) {}

  // Joins a fresh admin-site connection; gives the admin site's end and the join's result.
  std::pair<ConnectionPtr, std::error_code> join(ConsoleKind kind, std::string scope,
                                                 std::string name,
                                                 std::string grant = "/var/run/zelkovar-oci/c") {
    auto [site, ours] = connectionPair();
    std::error_code ec;
    run([&, ours = ours]() -> asio::awaitable<void> {
      const Admission admission{scope, kind, name, grant};
      // Numbers start at 1 and go up with each join, refused ones too, so a viewer's number is its
      // place in the order of joins.
      ec = co_await service_->join(ctx_, admission, ++joined_, ours);
    });
    return {site, ec};
  }

  std::vector<std::uint64_t> viewerNumbers(const std::string& key) {
    return test::viewerNumbers(*service_, key);
  }

  // The service's dial is built from consoles_, so consoles_ has to be declared, and thereby
  // initialised, before service_.
  std::shared_ptr<FakeConsoles> consoles_;
  std::shared_ptr<Service> service_;
  net::StopContextPtr ctx_;
  std::uint64_t joined_ = 0;
};

TEST_F(ServiceTest, EachKindIsAConsoleOfItsOwnThatAnyLaterGrantJoins) {
  auto [a, ea] = join(ConsoleKind::jail, "s1", "web01");
  auto [b, eb] = join(ConsoleKind::terminal, "s1", "web01");
  auto [c, ec] = join(ConsoleKind::jail, "s1", "web01", "/var/run/zelkovar-jail/other");
  ASSERT_FALSE(ea);
  ASSERT_FALSE(eb);
  ASSERT_FALSE(ec);
  // Jail and terminal of one scope and name are two consoles; a later grant is not used.
  EXPECT_EQ(consoles_->dials, 2);
  // The joins ran in the order jail, terminal, jail, so the jail console holds viewers 1 and 3 and
  // the terminal holds 2.
  EXPECT_EQ(viewerNumbers(resourceKey(ConsoleKind::jail, "s1", "web01")),
            (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(viewerNumbers(resourceKey(ConsoleKind::terminal, "s1", "web01")),
            std::vector<std::uint64_t>{2});
}

TEST_F(ServiceTest, ConcurrentJoinsOfOneKeyShareOneDialWhileOtherKeysGoOn) {
  // Slow dials keep the first opening under way while the second join for the same key arrives.
  consoles_->delay = 200ms;
  std::vector<std::error_code> results(3);
  std::vector<std::string> finished;
  std::vector<ConnectionPtr> sites;
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    int pending = 3;
    // This timer does not expire by itself and serves as a signal: the last join to finish cancels
    // it. A cancel wakes only a wait that has begun, so the three joins must not all be done
    // before the wait below; the delayed dials see to that.
    asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
    const std::vector<std::pair<ConsoleKind, std::string>> requests = {
        {ConsoleKind::jail, "a"}, {ConsoleKind::jail, "a"}, {ConsoleKind::container, "b"}};
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto [site, ours] = connectionPair();
      sites.push_back(site);
      // i and ours are copied because they belong to one round of the loop; the rest is taken by
      // reference and stays alive because the outer coroutine waits for all three joins.
      net::spawnTask(ex, [&, i, ours = ours]() -> asio::awaitable<void> {
        const Admission admission{requests[i].second, requests[i].first, "n",
                                  "/var/run/zelkovar-oci/c"};
        results[i] = co_await service_->join(ctx_, admission, ++joined_, ours);
        finished.push_back(std::string(kindName(requests[i].first)) + requests[i].second);
        if (--pending == 0) {
          allDone.cancel();
        }
      });
    }
    co_await allDone.async_wait(net::use_nothrow);
  });
  for (const auto& ec : results) {
    EXPECT_FALSE(ec);
  }
  EXPECT_EQ(consoles_->dials, 2) << "one dial per key";
  EXPECT_EQ(viewerNumbers(resourceKey(ConsoleKind::jail, "a", "n")).size(), 2u);
  EXPECT_EQ(viewerNumbers(resourceKey(ConsoleKind::container, "b", "n")).size(), 1u);
}

TEST_F(ServiceTest, AFailedDialRegistersNothingAndTheNextJoinDialsAgain) {
  consoles_->fail = true;
  auto [a, ea] = join(ConsoleKind::jail, "s", "n");
  EXPECT_EQ(ea, make_error_code(Errc::console_not_open));
  EXPECT_EQ(service_->registered(resourceKey(ConsoleKind::jail, "s", "n")), nullptr);
  consoles_->fail = false;
  auto [b, eb] = join(ConsoleKind::jail, "s", "n");
  EXPECT_FALSE(eb);
  EXPECT_EQ(consoles_->dials, 2);
}

TEST_F(ServiceTest, JoinsWaitingForAnOpeningLeaveWithTheirSiteOrFailWithTheOpening) {
  constexpr std::size_t kJoins = 20;
  const Admission admission{"s", ConsoleKind::jail, "hung", "/var/run/zelkovar-oci/c"};
  for (const bool sitesLeave : {true, false}) {
    SCOPED_TRACE(sitesLeave ? "the waiting sites leave" : "the waiting sites stay");
    // Both rounds share one fake, and the wait below looks for exactly one dial, so the count
    // starts over.
    consoles_->dials = 0;
    consoles_->hang = true;
    // A round ends its stop context, so the next one needs a fresh one.
    ctx_ = std::make_shared<net::StopContext>(io_.get_executor());
    // An empty slot means the join is still running; a filled slot holding no error would mean it
    // succeeded.
    std::vector<std::optional<std::error_code>> results(kJoins);
    std::vector<ConnectionPtr> sites;
    std::size_t leftWhileOpening = 0;
    bool openerDone = false;
    run([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      for (std::size_t i = 0; i < kJoins; ++i) {
        auto [site, ours] = connectionPair();
        sites.push_back(site);
        net::spawnTask(ex, [&, i, ours = ours]() -> asio::awaitable<void> {
          results[i] = co_await service_->join(ctx_, admission, ++joined_, ours);
        });
      }
      // Every join has run up to its first wait by the time the first one dials.
      co_await test::yieldUntil([&] { return consoles_->dials == 1; });
      const auto finished = [&] {
        // The predicate tests whether the slot is filled, not whether the error in it is set.
        return static_cast<std::size_t>(
            std::count_if(results.begin(), results.end(), [](const auto& r) { return r; }));
      };
      if (sitesLeave) {
        // The first join is the one opening; the others wait for it.
        for (std::size_t i = 1; i < kJoins; ++i) {
          sites[i]->close();
        }
        co_await test::yieldUntil([&] { return finished() == kJoins - 1; });
        leftWhileOpening = finished();
        // Read before the stop, which makes the opener finish as well.
        openerDone = results[0].has_value();
      }
      // The opening fails: the stop cuts it short.
      ctx_->end();
      co_await test::yieldUntil([&] { return finished() == kJoins; });
    });
    // Of the 20 joins, 19 leave in the first round and none in the second.
    EXPECT_EQ(leftWhileOpening, sitesLeave ? kJoins - 1 : 0);
    EXPECT_FALSE(openerDone) << "the join opening the console waits for its outcome";
    for (const auto& r : results) {
      EXPECT_EQ(r, make_error_code(Errc::console_not_open));
    }
    EXPECT_EQ(consoles_->dials, 1) << "no join dials again after the opening it waited for";
    EXPECT_EQ(service_->registered(resourceKey(admission.kind, admission.scope, admission.name)),
              nullptr);
  }
  // The failure is not kept: the next join opens the console anew.
  consoles_->hang = false;
  ctx_ = std::make_shared<net::StopContext>(io_.get_executor());
  auto [site, ec] = join(ConsoleKind::jail, "s", "hung");
  EXPECT_FALSE(ec);
  // One dial is left in the count from the second round, and this join adds the other.
  EXPECT_EQ(consoles_->dials, 2);
}

TEST_F(ServiceTest, JoinRefusesIncompleteRequests) {
  struct Case {
    // The kind is text here because two rows name kinds that parseKind turns down.
    std::string kind, scope, name, grant;
    std::error_code want;
  };
  const std::vector<Case> cases = {
      {"frame", "", "n", "/g", Errc::not_a_framebuffer},
      {"frame", "s", "", "/g", Errc::not_a_framebuffer},
      {"Frame", "s", "n", "/g", AdmitError::unknown_kind},
      {"vm", "s", "n", "/g", AdmitError::unknown_kind},
      {"jail", "", "n", "/g", Errc::not_a_terminal},
      {"terminal", "s", "", "/g", Errc::not_a_terminal},
      {"container", "s", "n", "", Errc::not_a_terminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "|" + c.scope + "|" + c.name + "|" + c.grant);
    // A kind outside the four has no ConsoleKind: its admission line is refused before any
    // join.
    const auto kind = parseKind(c.kind);
    if (!kind) {
      // Only the row's kind goes into this line; the other fields are fixed and filled in, so the
      // kind alone can be the cause of the error.
      EXPECT_EQ(parseAdmit(c.kind + " s n /g").error(), c.want);
      continue;
    }
    auto [site, ec] = join(*kind, c.scope, c.name, c.grant);
    EXPECT_EQ(ec, c.want);
  }
  // The count runs over all rows: a refusal has to come before the dial.
  EXPECT_EQ(consoles_->dials, 0);
}

TEST_F(ServiceTest, DetachOfTheLastTerminalViewerClosesTheConsoleOnce) {
  auto [a, ea] = join(ConsoleKind::jail, "s", "n");
  auto [b, eb] = join(ConsoleKind::jail, "s", "n");
  auto [other, eo] = join(ConsoleKind::terminal, "s", "n");
  const auto key = resourceKey(ConsoleKind::jail, "s", "n");
  // A viewer of another console leaving changes nothing here.
  other->close();
  run(test::yieldUntil([&] {
    return service_->registered(resourceKey(ConsoleKind::terminal, "s", "n")) == nullptr;
  }));
  EXPECT_EQ(viewerNumbers(key), (std::vector<std::uint64_t>{1, 2}));
  a->close();
  run(test::yieldUntil([&] { return viewerNumbers(key).size() == 1; }));
  EXPECT_EQ(viewerNumbers(key), std::vector<std::uint64_t>{2});
  // Taken while the key is still registered, since the lookup goes through the service; the
  // pointer lets the test ask the console for its state after the entry has gone.
  auto console = test::consoleAt<TerminalConsole>(*service_, key);
  b->close();
  run(test::yieldUntil([&] { return service_->registered(key) == nullptr; }));
  EXPECT_EQ(service_->registered(key), nullptr);
  EXPECT_TRUE(console->closed());
  std::error_code consoleEnd;
  // The console's far end must see the stream end too, not just the registry entry go.
  run([&]() -> asio::awaitable<void> {
    consoleEnd = (co_await test::readToEnd(*consoles_->consoles[0])).second;
  });
  EXPECT_EQ(consoleEnd, asio::error::eof);
  auto [c, ec] = join(ConsoleKind::jail, "s", "n");
  EXPECT_FALSE(ec);
  // Jail, terminal and the reopened jail make three dials.
  EXPECT_EQ(consoles_->dials, 3);
}

}  // namespace
}  // namespace zc::session
