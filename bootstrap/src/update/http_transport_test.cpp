/*
 * Runs `http_get` against a local `FaultServer` to show that a request on a connection opened
 * ahead can't be told from one on curl's own, except by the connection it used. A test opens a
 * `ConnectionsAhead` set, waits with `opened` until its threads have connected, sends requests
 * with that set in the settings, and then compares what the `RecordingSink`s received with what
 * the server logged. The server's connection numbers show which way a request went: in these tests
 * 1 is the connection opened ahead.
 */
#include "update/http_transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_server.hpp"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;
using testing::Reply;

// Takes what an attempt's answer brings.
struct RecordingSink final : BodySink {
  std::uint64_t begin(const ResponseHead& head) override {
    // Kept in a list rather than one slot, so a second `begin` in the same attempt shows up as a
    // second head.
    heads.push_back(head);
    return limit;
  }
  void append(ByteView bytes) override { body.append(as_text(bytes)); }
  void refused(long status) override { refusals.push_back(status); }
  void opened_ahead(std::chrono::steady_clock::duration opening) noexcept override { ahead = opening; }

  std::uint64_t limit = UINT64_MAX;
  std::vector<ResponseHead> heads;
  std::string body;
  std::vector<long> refusals;
  // Stays empty when the attempt ran on a connection of its own, so it also tells the two ways
  // apart.
  std::optional<std::chrono::steady_clock::duration> ahead;
};

// Waits until the set holds `count` open connections, or a few seconds have passed.
bool opened(const ConnectionsAhead& ahead, std::size_t count) {
  // At most 500 waits of 10 ms, about 5 seconds. The equality below also fails a set that holds
  // more than `count`; for a count of 0 the loop ends at once.
  for (int i = 0; i < 500 && ahead.idle() < count; ++i) std::this_thread::sleep_for(10ms);
  return ahead.idle() == count;
}

class ConnectionsAheadTest : public ::testing::Test {
 protected:
  void SetUp() override { server_.serve(target_, body_); }

  TransportSettings with(std::shared_ptr<ConnectionsAhead> ahead) const {
    TransportSettings settings;
    // `ca_bundle` stays empty, as in the sets these tests open; other roots would keep the request
    // off the connection.
    settings.ahead = std::move(ahead);
    return settings;
  }

  FaultServer server_;
  // curl takes out the dot segments and keeps the doubled slash: the request must name what curl's does.
  const std::string asked_ = "/deploy//v1/./old/../package.zip?build=7";
  // In `asked_`, "/./" collapses and "old/../" cancels out, while "//" and the query stay.
  const std::string target_ = "/deploy//v1/package.zip?build=7";
  const std::string body_ = "0123456789abcdefghij";
};

TEST_F(ConnectionsAheadTest, ARequestGoesOutOnAConnectionOpenedAheadExactlyAsCurlSendsIt) {
  const auto ahead = std::make_shared<ConnectionsAhead>(server_.url("/"), 1);
  ASSERT_TRUE(opened(*ahead, 1));
  RecordingSink on_ahead;
  ASSERT_TRUE(http_get(server_.url(asked_), "2-11", with(ahead), on_ahead).has_value());
  // A connection carries one request, so the set is now used up and the next attempt, with the
  // same settings, must open its own.
  EXPECT_EQ(ahead->idle(), 0u);
  RecordingSink on_its_own;
  ASSERT_TRUE(http_get(server_.url(asked_), "2-11", with(ahead), on_its_own).has_value());

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, 1) << "not on the connection opened ahead";
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(requests[0].target, target_);
  EXPECT_EQ(requests[0].head, requests[1].head);
  // Range 2-11 includes both ends: 10 bytes, from '2' at offset 2 to 'b' at offset 11.
  EXPECT_EQ(on_ahead.body, "23456789ab");
  EXPECT_EQ(on_ahead.body, on_its_own.body);
  ASSERT_EQ(on_ahead.heads.size(), 1u);
  EXPECT_EQ(on_ahead.heads[0].status, 206);
  EXPECT_EQ(on_ahead.heads[0].content_range, on_its_own.heads.at(0).content_range);
  EXPECT_EQ(on_ahead.heads[0].content_length, on_its_own.heads.at(0).content_length);
  EXPECT_TRUE(on_ahead.ahead.has_value());
  EXPECT_FALSE(on_its_own.ahead.has_value());
}

// Whatever the server answers, an attempt on a connection opened ahead ends as one on curl's own does.
TEST_F(ConnectionsAheadTest, AnswersEndAsTheyEndOnCurlsOwnConnections) {
  server_.serve("/moved", "", Reply{.status = 302, .location = target_});
  struct Case {
    std::string what;
    std::string path;
    Reply reply;
    // With a limit of 3, the range 5-14 ("56789abcde") should end quietly after "567".
    std::uint64_t limit = UINT64_MAX;
  };
  const std::vector<Case> cases = {
      {"a whole range", target_, {}},
      {"refused", target_, {.status = 404}},
      {"broken off", target_, {.drop_after = 4}},
      {"without a total, to the connection's end", target_, {.state_total = false}},
      {"more than the sink takes", target_, {}, 3},
      {"ignoring the range", target_, {.honour_range = false}},
      {"redirected, which curl follows", "/moved", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RecordingSink> sinks(2);
    std::vector<std::expected<void, std::string>> results;
    for (RecordingSink& sink : sinks) {
      // True only on the first pass: `sinks[0]` gets a set with one connection, `sinks[1]` an
      // empty set and so curl's own connection.
      const bool first = results.empty();
      const auto ahead = std::make_shared<ConnectionsAhead>(server_.url("/"), first ? 1 : 0);
      ASSERT_TRUE(opened(*ahead, first ? 1 : 0));
      // Set before each of the two attempts, so that both meet the same reply. "/moved" keeps the
      // redirect served above.
      if (c.path == target_) server_.script(target_, {c.reply});
      sink.limit = c.limit;
      results.push_back(http_get(server_.url(c.path), "5-14", with(ahead), sink));
      EXPECT_EQ(ahead->idle(), 0u);
    }
    // Must stop the test on a mismatch: `error()` below may be read only when both attempts
    // failed.
    ASSERT_EQ(results[0].has_value(), results[1].has_value());
    if (!results[0]) {
      EXPECT_EQ(results[0].error(), results[1].error());
    }
    EXPECT_EQ(sinks[0].body, sinks[1].body);
    EXPECT_EQ(sinks[0].refusals, sinks[1].refusals);
    // The loop indexes both lists by the first one's size, so unequal sizes must end the test
    // here.
    ASSERT_EQ(sinks[0].heads.size(), sinks[1].heads.size());
    for (std::size_t i = 0; i < sinks[0].heads.size(); ++i) {
      EXPECT_EQ(sinks[0].heads[i].status, sinks[1].heads[i].status);
      EXPECT_EQ(sinks[0].heads[i].content_range, sinks[1].heads[i].content_range);
    }
  }
}

// Servers close connections that wait too long for their request; a request that met one goes out on a
// connection of its own instead, without a failure.
TEST_F(ConnectionsAheadTest, AConnectionTheServerClosedIsNotUsed) {
  server_.hang_up(1);
  const auto ahead = std::make_shared<ConnectionsAhead>(server_.url("/"), 1);
  ASSERT_TRUE(opened(*ahead, 1));
  RecordingSink sink;
  const auto result = http_get(server_.url(asked_), "0-19", with(ahead), sink);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(sink.body, body_);
  const auto requests = server_.requests();
  // The server logged a single request, on connection 2: the attempt on the closed connection left
  // no trace, and the sink got the body once.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].connection, 2);
}

// Only requests to the same scheme, host and port with the same roots take them; closed ones are gone.
TEST_F(ConnectionsAheadTest, OnlyRequestsToTheirOriginTakeThem) {
  FaultServer other;
  other.serve(target_, body_);
  const auto ahead = std::make_shared<ConnectionsAhead>(server_.url("/"), 1);
  ASSERT_TRUE(opened(*ahead, 1));
  RecordingSink elsewhere;
  ASSERT_TRUE(http_get(other.url(target_), "0-3", with(ahead), elsewhere).has_value());
  TransportSettings other_roots = with(ahead);
  other_roots.ca_bundle = "-----BEGIN CERTIFICATE-----\n";
  RecordingSink trusting_others;
  ASSERT_TRUE(http_get(server_.url(target_), "0-3", other_roots, trusting_others).has_value());
  // Neither request took the connection: the first went to another server, the second trusts
  // different roots.
  EXPECT_EQ(ahead->idle(), 1u);
  ahead->close();
  EXPECT_EQ(ahead->idle(), 0u);
  RecordingSink after_closing;
  ASSERT_TRUE(http_get(server_.url(target_), "0-3", with(ahead), after_closing).has_value());
  const auto requests = server_.requests();
  // The request to `other` is logged there, so this server saw two: the one with other roots and
  // the one after `close`.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, 1);
  EXPECT_NE(requests[1].connection, 1);
}

}  // namespace
}  // namespace velkin
