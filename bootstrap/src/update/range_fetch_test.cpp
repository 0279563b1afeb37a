#include "update/range_fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <map>
#include <set>
#include <thread>

#include "support/fault_server.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"

namespace velkin {
namespace {

using namespace std::chrono_literals;
using testing::FaultServer;
using testing::Reply;

constexpr std::size_t MiB = 1024 * 1024;
const std::vector<std::chrono::milliseconds> all_pauses{1s, 2s, 4s, 8s, 8s, 8s, 8s};

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const auto word = generator();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<char>(word >> (8 * k));
  }
  return bytes;
}

std::string range(std::size_t first) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(first + 4 * MiB - 1);
}

// One server for the whole suite; every test serves its own paths.
class RangeFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FaultServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->clear_requests(); }

  // Production settings except that pauses and the retry lines are recorded instead of slept and printed.
  // Several ranges may fail at once, so the records are kept under a lock.
  FetchSettings settings(std::chrono::milliseconds sleep = {}) {
    FetchSettings settings;
    settings.pause = [this, sleep](std::chrono::milliseconds time) {
      {
        const std::lock_guard lock(record_mutex_);
        pauses_.push_back(time);
      }
      std::this_thread::sleep_for(sleep);
    };
    settings.write_error = [this](std::string_view text) {
      const std::lock_guard lock(record_mutex_);
      errors_ += text;
    };
    return settings;
  }

  std::vector<std::string> ranges_asked() const {
    std::vector<std::string> ranges;
    for (const auto& request : server_->requests()) ranges.push_back(request.header("range").value_or("(none)"));
    return ranges;
  }

  // The ranges asked for when several are in flight at once, in order of their start, since the order in
  // which they reach the server is not fixed (a download of a stated size asks for them all at once).
  std::vector<std::string> ranges_asked_at_once() const {
    auto ranges = ranges_asked();
    std::sort(ranges.begin(), ranges.end(), [](const std::string& a, const std::string& b) {
      return std::stoull(a.substr(6)) < std::stoull(b.substr(6));
    });
    return ranges;
  }

  std::string retry_lines(const std::string& url, int count) const {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "  retrying " + url + "\n";
    return lines;
  }

  static FaultServer* server_;
  std::mutex record_mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::string errors_;
};

FaultServer* RangeFetch::server_ = nullptr;

TEST_F(RangeFetch, TenMebibytesComeInThreeRangesOnThreeConnections) {
  const std::string body = random_bytes(10 * MiB, 1);
  server_->serve("/ten.zip", body);
  const auto bytes = fetch(server_->url("/ten.zip"), settings());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_TRUE(as_text(*bytes) == body);
  EXPECT_EQ(ranges_asked_at_once(), (std::vector{range(0), range(4 * MiB), range(8 * MiB)}));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(errors_, "");

  // The server keeps connections open; a client that reused one would show fewer connection numbers.
  std::set<int> connections;
  for (const auto& request : server_->requests()) connections.insert(request.connection);
  EXPECT_EQ(connections.size(), 3u);
}

// Two downloads of several ranges each, sharing two connections: never more open at once, and both whole.
TEST_F(RangeFetch, DownloadsSharingConnectionsKeepTheirBound) {
  const std::string first_body = random_bytes(13 * MiB, 21);
  const std::string second_body = random_bytes(9 * MiB, 22);
  server_->serve("/first.zip", first_body);
  server_->serve("/second.zip", second_body);
  // Ranges that start the next one ahead of their end hold connections beyond the bound, as many as allowed.
  for (const int overlapping : {0, 1}) {
    SCOPED_TRACE(overlapping);
    server_->clear_requests();
    ConnectionSlots connections(2);
    std::mutex mutex;
    int open = 0;
    int most_open = 0;
    auto fetch_settings = settings();
    fetch_settings.parallel_ranges = 6;
    fetch_settings.overlapping_ranges = overlapping;
    fetch_settings.connections = &connections;
    fetch_settings.get = [&](std::string_view url, std::string_view range, const TransportSettings& transport,
                             BodySink& sink) {
      {
        const std::lock_guard lock(mutex);
        most_open = std::max(most_open, ++open);
      }
      auto result = http_get(url, range, transport, sink);
      const std::lock_guard lock(mutex);
      --open;
      return result;
    };

    std::expected<Bytes, UpdateError> second = std::unexpected(UpdateError::fetch("not run"));
    std::thread second_thread([&] { second = fetch(server_->url("/second.zip"), fetch_settings); });
    const auto first = fetch(server_->url("/first.zip"), fetch_settings);
    second_thread.join();

    ASSERT_TRUE(first.has_value()) << first.error().text;
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_TRUE(as_text(*first) == first_body);
    EXPECT_TRUE(as_text(*second) == second_body);
    EXPECT_LE(most_open, 2 + overlapping);
    EXPECT_EQ(connections.waiting(), 0u);
    EXPECT_EQ(server_->requests().size(), 4u + 3u);  // every range once
  }
}

// The first ranges split from a stated size leave their last pieces (two here) to connections beyond the
// bound, as many as the shared slots have opening ones, and only once: the pieces go out beside the ranges
// they were cut from, each of those is asked for exactly up to its pieces, and every byte still arrives
// once. The first six answers wait (two seconds at most) until six requests are out together.
TEST_F(RangeFetch, OpeningPiecesGoOutBeyondTheBoundOnlyOnce) {
  constexpr std::size_t size = 320 * 1024;
  constexpr std::size_t piece = 64 * 1024;
  const std::map<std::string, std::string> bodies{{"/first.zip", random_bytes(3 * size + 1000, 61)},
                                                  {"/second.zip", random_bytes(2 * size, 62)}};
  ConnectionSlots connections(2, 4);  // four opening connections beyond the two
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<std::string>> asked;  // by path
  std::size_t requests = 0;
  int open = 0;
  int most_open = 0;
  auto fetch_settings = settings();
  fetch_settings.range_size = size;
  fetch_settings.parallel_ranges = 6;
  fetch_settings.overlapping_ranges = 0;
  fetch_settings.connections = &connections;
  fetch_settings.opening_piece = piece;
  fetch_settings.opening_pieces = 2;
  fetch_settings.get = [&](std::string_view url, std::string_view range, const TransportSettings&, BodySink& sink) {
    const std::string path(url.substr(url.rfind('/')));
    const std::string& body = bodies.at(path);
    const auto dash = range.find('-');
    const std::size_t first = std::stoull(std::string(range.substr(0, dash)));
    const std::size_t last = std::min<std::size_t>(std::stoull(std::string(range.substr(dash + 1))), body.size() - 1);
    sink.sending();
    {
      std::unique_lock lock(mutex);
      asked[path].emplace_back(range);
      most_open = std::max(most_open, ++open);
      changed.notify_all();
      if (++requests <= 6) changed.wait_for(lock, 2s, [&] { return requests >= 6; });
    }
    const ResponseHead head{206, fmt::format("bytes {}-{}/{}", first, last, body.size()), std::nullopt};
    const std::uint64_t limit = sink.begin(head);
    sink.append(as_bytes(std::string_view(body).substr(first, std::min<std::uint64_t>(limit, last + 1 - first))));
    const std::lock_guard lock(mutex);
    --open;
    return std::expected<void, std::string>{};
  };

  for (const auto& [path, body] : bodies) {
    SCOPED_TRACE(path);
    fetch_settings.stated_size = body.size();
    const auto bytes = fetch("http://velkin.test" + path, fetch_settings);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_TRUE(as_text(*bytes) == body);
    if (path == "/first.zip") {
      EXPECT_EQ(most_open, 2 + 4);
    }
    std::ranges::sort(asked[path], {}, [](const std::string& range) { return std::stoull(range); });
  }
  // The first download's first two ranges give up two pieces each, and then the opening connections are
  // spent; its short last range would have kept all of it. The second download comes after.
  EXPECT_EQ(asked["/first.zip"],
            (std::vector<std::string>{"0-196607", "196608-262143", "262144-327679", "327680-524287", "524288-589823",
                                      "589824-655359", "655360-983039", "983040-1310719"}));
  EXPECT_EQ(asked["/second.zip"], (std::vector<std::string>{"0-327679", "327680-655359"}));
  EXPECT_EQ(connections.waiting(), 0u);
  EXPECT_FALSE(connections.take_opening());
}

std::string held_text(PartialDownload& partial, ByteRange range) {
  std::string text(static_cast<std::size_t>(range.size()), '\0');
  EXPECT_TRUE(partial.read(range.begin, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())));
  return text;
}

std::string exact(std::size_t first, std::size_t end) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(end - 1);
}

TEST_F(RangeFetch, RangesComeExactlyAsAskedIntoThePartialAndNeverTwice) {
  const std::string body = random_bytes(10 * MiB, 31);
  server_->serve("/sparse.zip", body);
  const testing::TempFolder temp;
  auto partial = PartialDownload::open(temp / "Downloads", std::string(64, 'a'), body.size());
  ASSERT_TRUE(partial.has_value());
  ASSERT_TRUE((*partial)->keep(100, as_bytes(std::string_view(body).substr(100, 50))));
  auto fetch_settings = settings();
  fetch_settings.stated_size = body.size();
  fetch_settings.partial = partial->get();
  fetch_settings.parallel_ranges = 6;
  const std::vector<ByteRange> wanted = {{100, 200}, {5 * MiB - 10, 9 * MiB + 10}};
  const auto fetched = fetch_ranges(server_->url("/sparse.zip"), wanted, fetch_settings);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();

  EXPECT_EQ((*partial)->held(), wanted);
  for (const ByteRange& range : wanted) EXPECT_TRUE(held_text(**partial, range) == body.substr(range.begin, range.size()));
  auto asked = ranges_asked();
  std::ranges::sort(asked);
  // The bytes held are not asked for again; a long range is split at the range size.
  EXPECT_EQ(asked, (std::vector{exact(150, 200), exact(5 * MiB - 10, 9 * MiB - 10), exact(9 * MiB - 10, 9 * MiB + 10)}));
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(RangeFetch, RangesEndAtOnceOnAnAnswerThatIsNotExactlyTheirs) {
  struct Case {
    const char* what;
    Reply reply;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"the whole resource (200)", Reply{.honour_range = false}, false},
      {"bytes from another start", Reply{.shift_start = 1}, false},
      {"another total", Reply{.stated_total = 3 * MiB + 1}, false},
      {"no total", Reply{.state_total = false}, false},
      {"the range refused (416)", Reply{.status = 416}, false},
      {"a body cut short", Reply{.drop_after = 100'000}, true},
      {"a connection that stalls and drops", Reply{.drop_after = 10, .stall = 50ms}, true},
  };
  const std::string body = random_bytes(3 * MiB, 32);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    server_->clear_requests();
    pauses_.clear();
    const std::string path = "/lying-" + std::to_string(&test - cases.data());
    server_->serve(path, body);
    server_->script(path, {test.reply});
    const testing::TempFolder temp;
    auto partial = PartialDownload::open(temp / "Downloads", std::string(64, 'a'), body.size());
    ASSERT_TRUE(partial.has_value());
    auto fetch_settings = settings();
    fetch_settings.stated_size = body.size();
    fetch_settings.partial = partial->get();
    const std::vector<ByteRange> wanted = {{MiB, 2 * MiB}};
    const auto fetched = fetch_ranges(server_->url(path), wanted, fetch_settings);
    EXPECT_EQ(fetched.has_value(), test.completes);
    if (test.completes) {
      EXPECT_TRUE(held_text(**partial, wanted[0]) == body.substr(MiB, MiB));
    } else {
      EXPECT_EQ((*partial)->held_bytes(), 0u) << "nothing of a wrong answer is kept";
      EXPECT_EQ(server_->requests().size(), 1u) << "no retry can mend it";
    }
  }
}

TEST_F(RangeFetch, ADownloadKeepsWhatArrivesAndAsksOnlyForWhatItLacks) {
  const std::string body = random_bytes(10 * MiB, 33);
  server_->serve("/resumed.zip", body);
  const testing::TempFolder temp;
  auto partial = PartialDownload::open(temp / "Downloads", std::string(64, 'a'), body.size());
  ASSERT_TRUE(partial.has_value());
  ASSERT_TRUE((*partial)->keep(0, as_bytes(std::string_view(body).substr(0, 3 * MiB))));
  ASSERT_TRUE((*partial)->keep(6 * MiB, as_bytes(std::string_view(body).substr(6 * MiB, MiB))));
  auto fetch_settings = settings();
  fetch_settings.stated_size = body.size();
  fetch_settings.partial = partial->get();
  fetch_settings.keep_after = 0ms;
  const auto bytes = fetch(server_->url("/resumed.zip"), fetch_settings);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_TRUE(as_text(*bytes) == body);
  auto asked = ranges_asked();
  std::ranges::sort(asked);
  EXPECT_EQ(asked, (std::vector{exact(3 * MiB, 6 * MiB), exact(7 * MiB, 10 * MiB)}));
  EXPECT_EQ((*partial)->held(), (std::vector<ByteRange>{{0, body.size()}}));
}

// Keeping begins once a download has run a while, with what came before kept in one go; a download done
// sooner keeps nothing.
TEST_F(RangeFetch, KeepingBeginsOnceADownloadHasRunAWhile) {
  const std::string body = random_bytes(10 * MiB, 34);
  server_->serve("/kept.zip", body);
  struct Case {
    const char* what;
    std::chrono::milliseconds keep_after;
    bool stall_first_range;
    std::uint64_t kept;
  };
  const std::vector<Case> cases = {
      {"done before keeping begins", 10s, false, 0},
      {"keeping from the start", 0ms, false, body.size()},
      // The first range stalls after 2 MiB: the others are done by then and kept in one go with it.
      {"keeping begins while a range stalls", 100ms, true, body.size()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    server_->serve("/kept.zip", body);
    if (test.stall_first_range) server_->script_range("/kept.zip", 0, {Reply{.drop_after = 2 * MiB, .stall = 300ms}});
    const testing::TempFolder temp;
    auto partial = PartialDownload::open(temp / "Downloads", std::string(64, 'b'), body.size());
    ASSERT_TRUE(partial.has_value());
    auto fetch_settings = settings();
    fetch_settings.stated_size = body.size();
    fetch_settings.partial = partial->get();
    fetch_settings.keep_after = test.keep_after;
    const auto bytes = fetch(server_->url("/kept.zip"), fetch_settings);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_TRUE(as_text(*bytes) == body);
    EXPECT_EQ((*partial)->held_bytes(), test.kept);
    if (test.kept > 0) {
      EXPECT_TRUE(held_text(**partial, {0, body.size()}) == body);
    }
  }
}

TEST_F(RangeFetch, RequestsArePlainHttp11WithOurHeaders) {
  server_->serve("/small.txt", "hello");
  ASSERT_TRUE(fetch(server_->url("/small.txt"), settings()).has_value());
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.line, "GET /small.txt HTTP/1.1");
  EXPECT_EQ(request.header("host"), "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(request.header("user-agent"), "VelkinBootstrapper");
  EXPECT_EQ(request.header("accept"), "*/*");
  EXPECT_EQ(request.header("range"), "bytes=0-4194303");
  EXPECT_EQ(request.header("accept-encoding"), std::nullopt);
}

struct CompleteCase {
  const char* name;
  std::size_t size;
  Reply reply;
  std::vector<std::size_t> range_starts;
};

TEST_F(RangeFetch, CompletesWhenTheAnswerSaysSo) {
  const std::vector<CompleteCase> cases{
      {"range ignored, small file", 3 * MiB, Reply{.honour_range = false}, {0}},
      {"no total, short last range", 5 * MiB, Reply{.state_total = false}, {0, 4 * MiB}},
      {"no total, range ignored", MiB, Reply{.honour_range = false, .state_total = false}, {0}},
      {"exactly one range with a total", 4 * MiB, Reply{}, {0}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    server_->clear_requests();
    const std::string path = "/complete-" + std::to_string(&test - cases.data());
    const std::string body = random_bytes(test.size, 2);
    server_->serve(path, body, test.reply);
    const auto bytes = fetch(server_->url(path), settings());
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_TRUE(as_text(*bytes) == body);
    std::vector<std::string> expected;
    for (const auto start : test.range_starts) expected.push_back(range(start));
    EXPECT_EQ(ranges_asked(), expected);
  }
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(RangeFetch, ABrokenRangeResumesAtOnceFromTheBytesHeld) {
  struct Case {
    const char* name;
    Reply broken;
    std::chrono::milliseconds deadline;
  };
  const std::vector<Case> cases{
      {"connection dropped", Reply{.drop_after = MiB}, 120s},
      {"server stalls past the deadline", Reply{.drop_after = MiB, .stall = 10s}, 1s},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    server_->clear_requests();
    const std::string path = "/resume-" + std::to_string(&test - cases.data());
    const std::string body = random_bytes(6 * MiB, 3);
    server_->serve(path, body);
    server_->script(path, {test.broken});
    auto fetch_settings = settings();
    fetch_settings.transport.deadline = test.deadline;
    const auto bytes = fetch(server_->url(path), fetch_settings);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_TRUE(as_text(*bytes) == body);
    // The first answer states the total, so the range from 4 MiB is already on its way while the first
    // range resumes; one range at a time, the resumed range would have reached on to 5 MiB.
    EXPECT_EQ(ranges_asked_at_once(), (std::vector{range(0), range(MiB), range(4 * MiB)}));
    server_->clear_requests();
    fetch_settings.parallel_ranges = 1;
    server_->script(path, {test.broken});
    const auto one_at_a_time = fetch(server_->url(path), fetch_settings);
    ASSERT_TRUE(one_at_a_time.has_value()) << one_at_a_time.error().text;
    EXPECT_TRUE(as_text(*one_at_a_time) == body);
    EXPECT_EQ(ranges_asked(), (std::vector{range(0), range(MiB), range(5 * MiB)}));
  }
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(errors_, "");
}

// A full answer that breaks off leaves fewer bytes than were held before it. The next range must start
// at the bytes held, or later bytes would be glued on at the wrong place. (One range at a time, as a call
// runs when the server states no total.)
TEST_F(RangeFetch, AFullAnswerThatBreaksOffIsNotGluedToLaterRanges) {
  const std::string body = random_bytes(10 * MiB, 4);
  server_->serve("/shrink.zip", body);
  server_->script("/shrink.zip", {Reply{}, Reply{}, Reply{.honour_range = false, .drop_after = MiB}});
  auto one_at_a_time = settings();
  one_at_a_time.parallel_ranges = 1;
  const auto bytes = fetch(server_->url("/shrink.zip"), one_at_a_time);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_TRUE(as_text(*bytes) == body);
  EXPECT_EQ(ranges_asked(), (std::vector{range(0), range(4 * MiB), range(8 * MiB), range(MiB), range(5 * MiB),
                                         range(9 * MiB)}));
  // Winning back bytes that were held before is no progress (or a server could keep the call going for
  // ever); only passing the 8 MiB held before is.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 2s}));
}

TEST_F(RangeFetch, DropsAndStallsOnSeveralRangesAtOnceResumeEachRange) {
  const std::string body = random_bytes(16 * MiB, 11);
  server_->serve("/several.zip", body);
  server_->script_range("/several.zip", 4 * MiB, {Reply{.drop_after = MiB}});
  server_->script_range("/several.zip", 8 * MiB, {Reply{.drop_after = 2 * MiB, .stall = 10s}});
  server_->script_range("/several.zip", 12 * MiB, {Reply{.drop_after = 3 * MiB}});
  auto fetch_settings = settings();
  fetch_settings.transport.deadline = 1s;
  const auto bytes = fetch(server_->url("/several.zip"), fetch_settings);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_TRUE(as_text(*bytes) == body);
  // Each broken range goes on from its own bytes; with new bytes, no pause and no retry line.
  EXPECT_EQ(ranges_asked_at_once(), (std::vector{range(0), range(4 * MiB), range(5 * MiB), range(8 * MiB),
                                                 range(10 * MiB), range(12 * MiB), range(15 * MiB)}));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(errors_, "");
}

TEST_F(RangeFetch, ARangeThatKeepsFailingEndsTheCallOnceItsAttemptsAreSpent) {
  const std::string path = "/failing-range.zip";
  server_->serve(path, random_bytes(16 * MiB, 12));
  server_->script_range(path, 8 * MiB, std::vector<Reply>(8, Reply{.status = 503}));
  // Short real pauses, so that the other ranges finish while this one waits.
  const auto result = fetch(server_->url(path), settings(20ms));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UpdateError::fetch(server_->url(path) + ": the server answered with status 503"));
  // The budget is the failing range's own: its eight attempts, pauses and retry lines, while every other
  // range was asked for once.
  std::map<std::string, int> asked;
  for (const auto& text : ranges_asked()) ++asked[text];
  EXPECT_EQ(asked, (std::map<std::string, int>{{range(0), 1}, {range(4 * MiB), 1}, {range(8 * MiB), 8},
                                               {range(12 * MiB), 1}}));
  EXPECT_EQ(pauses_, all_pauses);
  EXPECT_EQ(errors_, retry_lines(server_->url(path), 7));
}

TEST_F(RangeFetch, LaterAnswersMayLoseTheTotalOrIgnoreTheRange) {
  {
    SCOPED_TRACE("later answers lose the total");
    const std::string body = random_bytes(12 * MiB, 13);
    server_->serve("/lost-total.zip", body, Reply{.state_total = false});
    server_->script("/lost-total.zip", {Reply{}});
    const auto bytes = fetch(server_->url("/lost-total.zip"), settings());
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_TRUE(as_text(*bytes) == body);
    EXPECT_EQ(ranges_asked_at_once(), (std::vector{range(0), range(4 * MiB), range(8 * MiB)}));
  }
  {
    SCOPED_TRACE("a later answer ignores the range");
    server_->clear_requests();
    const std::string body = random_bytes(12 * MiB, 14);
    server_->serve("/ignored-later.zip", body);
    server_->script_range("/ignored-later.zip", 8 * MiB, {Reply{.honour_range = false}});
    const auto bytes = fetch(server_->url("/ignored-later.zip"), settings());
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_TRUE(as_text(*bytes) == body);
    // From the whole answer on, one range at a time from the bytes held in one piece: never again the
    // range from 8 MiB, which the whole answer was for, as the start of a second range in flight.
    const auto ranges = ranges_asked();
    ASSERT_GE(ranges.size(), 4u);
    EXPECT_EQ(ranges[0], range(0));
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), range(8 * MiB)), 1 + (ranges.back() == range(8 * MiB)));
  }
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(errors_, "");
}

// The installer stops the downloads ahead of a package that failed; the attempt cut short then is no
// failure of the server's and must not show a retry line after the install's own error.
TEST_F(RangeFetch, AnAttemptCutShortByAStopIsNoFailure) {
  std::stop_source stop;
  auto fetch_settings = settings();
  fetch_settings.stop = stop.get_token();
  int attempts = 0;
  fetch_settings.get = [&](std::string_view, std::string_view, const TransportSettings&, BodySink&) {
    ++attempts;
    stop.request_stop();
    return std::expected<void, std::string>(std::unexpected(std::string("the attempt was stopped")));
  };
  const auto result = fetch("http://127.0.0.1:9/next.zip", fetch_settings);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UpdateError::fetch("http://127.0.0.1:9/next.zip: the download was stopped"));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(errors_, "");
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(RangeFetch, AStopRequestEndsTheCallWithinAboutASecond) {
  server_->serve("/stalled.zip", random_bytes(12 * MiB, 15), Reply{.drop_after = MiB, .stall = 20s});
  std::stop_source stop;
  auto fetch_settings = settings();
  fetch_settings.pause = {};  // the pause of the program itself, which a stop cuts short
  fetch_settings.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch(server_->url("/stalled.zip"), fetch_settings);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), UpdateError::fetch(server_->url("/stalled.zip") + ": the download was stopped"));
  EXPECT_LT(took, 5s);
}

struct FailureCase {
  const char* name;
  std::size_t size;
  Reply reply;
  std::string reason;  // what follows "<url>: "
  std::size_t requests;
};

TEST_F(RangeFetch, EightAttemptsWithoutNewBytesEndTheCall) {
  const std::vector<FailureCase> cases{
      {"range ignored, large file", 6 * MiB, Reply{.honour_range = false}, "the transfer stopped early", 9},
      {"no total, exact multiple of the range", 8 * MiB, Reply{.state_total = false},
       "the server answered with status 416", 10},
      {"empty resource", 0, Reply{.honour_range = false}, "the transfer stopped early", 8},
      {"error status", 10, Reply{.status = 503}, "the server answered with status 503", 8},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    server_->clear_requests();
    pauses_.clear();
    errors_.clear();
    const std::string path = "/fail-" + std::to_string(&test - cases.data());
    server_->serve(path, random_bytes(test.size, 5), test.reply);
    const auto result = fetch(server_->url(path), settings());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), UpdateError::fetch(server_->url(path) + ": " + test.reason));
    EXPECT_EQ(server_->requests().size(), test.requests);
    EXPECT_EQ(pauses_, all_pauses);
    EXPECT_EQ(errors_, retry_lines(server_->url(path), 7));
  }
}

// What the resource may be is known before it arrives: a bound for every download, and the size a manifest
// states for a package. A server whose total or body breaks either ends the call at once, without retries,
// naming both sizes; nothing beyond them is ever held.
TEST_F(RangeFetch, ATotalOrBodyThatCannotBeTheResourceEndsTheCallAtOnce) {
  struct Case {
    const char* name;
    std::size_t size;
    Reply reply;
    std::optional<std::uint64_t> stated_size;
    std::uint64_t size_bound;
    std::string reason;  // what follows "<url>: "; empty: fetched whole
    std::size_t requests;
  };
  const std::vector<Case> cases{
      {"the stated size", 10 * MiB, Reply{}, 10 * MiB, fetch_size_bound, "", 3},
      {"a total above the stated size", 20, Reply{}, 10, fetch_size_bound, "the server states 20 bytes, 10 expected", 1},
      {"a total below the stated size", 20, Reply{.honour_range = false}, 30, fetch_size_bound,
       "the server states 20 bytes, 30 expected", 1},
      {"a body beyond the stated size, no total", 100 * 1024, Reply{.state_total = false}, 50 * 1024, fetch_size_bound,
       "the server sent more than the 51200 bytes expected", 1},
      {"a body short of the stated size, no total", 10, Reply{.state_total = false}, 20, fetch_size_bound,
       "the server sent 10 bytes, 20 expected", 1},
      {"a stated size beyond the bound", 10, Reply{}, UINT64_MAX, fetch_size_bound,
       "18446744073709551615 bytes expected, more than the 536870912 a download may hold", 0},
      {"a total beyond the bound", 8 * MiB, Reply{}, std::nullopt, 6 * MiB,
       "the server states 8388608 bytes, more than the 6291456 a download may hold", 1},
      {"a body beyond the bound, no total", 8 * MiB, Reply{.state_total = false}, std::nullopt, 6 * MiB,
       "the server sent more than the 6291456 bytes a download may hold", 2},
      {"exactly the bound, no total", 6 * MiB, Reply{.state_total = false}, std::nullopt, 6 * MiB, "", 2},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    server_->clear_requests();
    const std::string path = "/sized-" + std::to_string(&test - cases.data());
    const std::string body = random_bytes(test.size, 6);
    server_->serve(path, body, test.reply);
    auto fetch_settings = settings();
    fetch_settings.stated_size = test.stated_size;
    fetch_settings.size_bound = test.size_bound;
    const auto result = fetch(server_->url(path), fetch_settings);
    if (test.reason.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_TRUE(as_text(*result) == body);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), UpdateError::fetch(server_->url(path) + ": " + test.reason));
    }
    EXPECT_EQ(server_->requests().size(), test.requests);
  }
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(errors_, "");
}

// A download whose size the caller states asks for all its ranges as the first one goes out, not once its
// answer has told the total.
TEST_F(RangeFetch, ADownloadOfAStatedSizeAsksForItsRangesAtOnce) {
  const std::string body = random_bytes(10 * MiB, 43);
  for (const bool stated : {true, false}) {
    SCOPED_TRACE(stated ? "a stated size" : "no stated size");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> asked;
    bool all_before_first_answer = false;
    auto fetch_settings = settings();
    if (stated) fetch_settings.stated_size = body.size();
    fetch_settings.get = [&](std::string_view, std::string_view range, const TransportSettings&, BodySink& sink) {
      const auto dash = range.find('-');
      const std::size_t first = std::stoull(std::string(range.substr(0, dash)));
      const std::size_t last = std::min<std::size_t>(std::stoull(std::string(range.substr(dash + 1))), body.size() - 1);
      {
        std::unique_lock lock(mutex);
        asked.emplace_back(range);
        changed.notify_all();
      }
      sink.sending();
      if (first == 0) {
        // The first answer waits a moment for the others.
        std::unique_lock lock(mutex);
        all_before_first_answer = changed.wait_for(lock, 300ms, [&] { return asked.size() == 3; });
      }
      const ResponseHead head{206, fmt::format("bytes {}-{}/{}", first, last, body.size()), std::nullopt};
      const std::uint64_t limit = sink.begin(head);
      sink.append(as_bytes(std::string_view(body).substr(first, std::min<std::uint64_t>(limit, last + 1 - first))));
      return std::expected<void, std::string>{};
    };
    const auto bytes = fetch("http://velkin.test/at-once.zip", fetch_settings);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_TRUE(as_text(*bytes) == body);
    EXPECT_EQ(all_before_first_answer, stated);
    std::ranges::sort(asked, {}, [](const std::string& range) { return std::stoull(range); });
    EXPECT_EQ(asked, (std::vector<std::string>{"0-4194303", "4194304-8388607", "8388608-12582911"}));
  }
}

// A range that is about to end starts the next range's connection, so that its handshake and request
// overlap the last bytes rather than follow them; with overlapping off, a range starts only once another
// has ended. Each scripted answer takes 40 ms to its first byte and 160 ms for its body.
TEST_F(RangeFetch, ARangeNearItsEndStartsTheNextOne) {
  const std::string body = random_bytes(4 * 256 * 1024, 51);
  for (const int overlapping : {0, 2}) {
    SCOPED_TRACE(overlapping);
    std::mutex mutex;
    using Clock = std::chrono::steady_clock;
    std::map<std::size_t, std::pair<Clock::time_point, Clock::time_point>> times;  // by first byte
    int open = 0;
    int most_open = 0;
    auto fetch_settings = settings();
    fetch_settings.stated_size = body.size();
    fetch_settings.range_size = 256 * 1024;
    fetch_settings.parallel_ranges = 2;
    fetch_settings.overlapping_ranges = overlapping;
    fetch_settings.get = [&](std::string_view, std::string_view range, const TransportSettings&, BodySink& sink) {
      const std::size_t first = std::stoull(std::string(range.substr(0, range.find('-'))));
      {
        const std::lock_guard lock(mutex);
        times[first].first = Clock::now();
        most_open = std::max(most_open, ++open);
      }
      sink.sending();
      std::this_thread::sleep_for(40ms);
      const std::size_t last = first + 256 * 1024 - 1;
      const ResponseHead head{206, fmt::format("bytes {}-{}/{}", first, last, body.size()), std::nullopt};
      const std::uint64_t limit = sink.begin(head);
      for (std::size_t at = first; at <= last && at - first < limit; at += 8 * 1024) {
        std::this_thread::sleep_for(5ms);
        sink.append(as_bytes(std::string_view(body).substr(at, 8 * 1024)));
      }
      const std::lock_guard lock(mutex);
      times[first].second = Clock::now();
      --open;
      return std::expected<void, std::string>{};
    };
    const auto bytes = fetch("http://velkin.test/overlap.zip", fetch_settings);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
    EXPECT_TRUE(as_text(*bytes) == body);
    ASSERT_EQ(times.size(), 4u);  // every range asked for once
    // The third range: before either of the first two ended, or only after one of them did.
    const auto third_asked = times[2 * 256 * 1024].first;
    const auto first_ended = std::min(times[0].second, times[256 * 1024].second);
    EXPECT_EQ(third_asked < first_ended, overlapping > 0);
    EXPECT_LE(most_open, 2 + overlapping);
  }
}

// A download whose size the caller states asks for all its ranges before any answer has told the total:
// then every answer that tells a total must tell that size, and a server that tells none cannot slip more
// bytes than stated past the last range.
TEST_F(RangeFetch, RangesAskedBeforeAnyTotalStillHoldTheServerToTheStatedSize) {
  struct Case {
    const char* name;
    Reply reply;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"a total above the stated size", Reply{}, "the server states 12582912 bytes, 10485760 expected"},
      {"no total and a longer resource", Reply{.state_total = false}, "the server sent more than the 10485760 bytes expected"},
  };
  const std::string body = random_bytes(12 * MiB, 42);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = "/longer-" + std::to_string(&test - cases.data());
    server_->serve(path, body, test.reply);
    auto fetch_settings = settings();
    fetch_settings.stated_size = 10 * MiB;
    const auto result = fetch(server_->url(path), fetch_settings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), UpdateError::fetch(server_->url(path) + ": " + test.reason));
  }
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(errors_, "");
}

// Progress is at least 64 KiB or the rest of a range; an attempt that brings less is retried after the
// usual pause and counts against the attempts, on one range after the other as on several at once.
TEST_F(RangeFetch, AttemptsThatBringLittleAreRetriedWithTheirPause) {
  const std::string body = random_bytes(12 * MiB + 100 * 1024, 7);
  server_->serve("/trickle.zip", body);
  // The first answer of the range from 4 MiB brings 60 KiB, the next one 40 KiB, the third one the rest;
  // the last range is 100 KiB, which ends it whole.
  server_->script_range("/trickle.zip", 4 * MiB, {Reply{.drop_after = 60 * 1024}});
  server_->script_range("/trickle.zip", 4 * MiB + 60 * 1024, {Reply{.drop_after = 40 * 1024}});
  for (const int parallel : {1, 3}) {
    SCOPED_TRACE(parallel);
    server_->clear_requests();
    pauses_.clear();
    errors_.clear();
    auto fetch_settings = settings();
    fetch_settings.parallel_ranges = parallel;
    const auto result = fetch(server_->url("/trickle.zip"), fetch_settings);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_TRUE(as_text(*result) == body);
    EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 2s}));
    EXPECT_EQ(errors_, retry_lines(server_->url("/trickle.zip"), 2));
    if (parallel == 1) {
      server_->script_range("/trickle.zip", 4 * MiB, {Reply{.drop_after = 60 * 1024}});
      server_->script_range("/trickle.zip", 4 * MiB + 60 * 1024, {Reply{.drop_after = 40 * 1024}});
    }
  }

  // A server that sends one byte per connection brings new bytes every time, and is given up on all the
  // same once the attempts are spent.
  server_->clear_requests();
  pauses_.clear();
  errors_.clear();
  server_->serve("/byte-by-byte.zip", random_bytes(200, 9), Reply{.drop_after = 1});
  const auto result = fetch(server_->url("/byte-by-byte.zip"), settings());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text.starts_with(server_->url("/byte-by-byte.zip") + ": ")) << result.error().text;
  EXPECT_EQ(server_->requests().size(), 8u);
  EXPECT_EQ(pauses_, all_pauses);
  EXPECT_EQ(errors_, retry_lines(server_->url("/byte-by-byte.zip"), 7));
}

// A server that keeps a download alive without finishing it is given the resource's size at 64 KiB/s on
// top of a fixed allowance, here shortened; then the call ends with the reason of the last attempt that
// failed, or as one that stopped early.
TEST_F(RangeFetch, EachResourceHasAnOverallDeadline) {
  for (const bool failed_before : {false, true}) {
    SCOPED_TRACE(failed_before ? "an attempt failed before" : "no attempt failed before");
    const std::string path = failed_before ? "/stalling-after-503.zip" : "/stalling.zip";
    server_->serve(path, random_bytes(2 * MiB, 8), Reply{.drop_after = 100 * 1024, .stall = 20s});
    if (failed_before) server_->script(path, {Reply{.status = 503}});
    auto fetch_settings = settings();
    fetch_settings.deadline_base = 1s;
    fetch_settings.deadline_rate = 1024 * MiB;
    const auto started = std::chrono::steady_clock::now();
    const auto result = fetch(server_->url(path), fetch_settings);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), UpdateError::fetch(server_->url(path) + (failed_before ? ": the server answered with status 503"
                                                                                    : ": the transfer stopped early")));
    EXPECT_LT(took, 5s);
  }
}

TEST_F(RangeFetch, AnUnreachableHostIsTriedEightTimes) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/manifest.txt";
  const auto result = fetch(url, settings());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, UpdateError::Kind::Fetch);
  EXPECT_TRUE(result.error().text.starts_with(url + ": ")) << result.error().text;
  EXPECT_NE(result.error().text.find("connect"), std::string::npos) << result.error().text;
  EXPECT_EQ(pauses_, all_pauses);
  EXPECT_EQ(errors_, retry_lines(url, 7));
}

// The address holds the manifest's version and package names; a hostile one must not retitle or clear the
// terminal through the retry lines.
TEST_F(RangeFetch, RetryLinesShowControlCharactersAsEscapes) {
  const std::string port = std::to_string(testing::free_loopback_port());
  const auto result = fetch("http://127.0.0.1:" + port + "/version-\x1b]0;PWNED\x07\x1b[2J/client.zip", settings());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(errors_, retry_lines("http://127.0.0.1:" + port + "/version-\\x1b]0;PWNED\\x07\\x1b[2J/client.zip", 7));
}

TEST_F(RangeFetch, RedirectsStayOnHttp) {
  server_->serve("/target.txt", "arrived");
  server_->serve("/moved.txt", "", Reply{.status = 302, .location = "/target.txt"});
  server_->serve("/to-file.txt", "", Reply{.status = 302, .location = "file:///etc/hostname"});

  const auto moved = fetch(server_->url("/moved.txt"), settings());
  ASSERT_TRUE(moved.has_value()) << moved.error().text;
  EXPECT_EQ(as_text(*moved), "arrived");

  const auto to_file = fetch(server_->url("/to-file.txt"), settings());
  ASSERT_FALSE(to_file.has_value());
  EXPECT_NE(to_file.error().text.find("file"), std::string::npos) << to_file.error().text;
  EXPECT_EQ(pauses_, all_pauses);
}

// Restores an environment variable when the test ends.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(RangeFetch, ProxyVariablesAreIgnored) {
  FaultServer proxy;
  std::vector<std::unique_ptr<ScopedVariable>> variables;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    variables.push_back(std::make_unique<ScopedVariable>(name, proxy.url("")));
  }
  server_->serve("/direct.txt", "direct");
  const auto bytes = fetch(server_->url("/direct.txt"), settings());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_EQ(as_text(*bytes), "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(StatedSize, ReadsAnOptionallySignedDecimalThatFitsIn64Bits) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> cases{
      {"1234", 1234},
      {" \t+42 ", 42},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"*", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_stated_size(text), expected) << text;
}

TEST(StatedSize, ContentRangeTotalIsWhatFollowsTheLastSlash) {
  EXPECT_EQ(content_range_total("bytes 0-4194303/10485760"), 10485760u);
  EXPECT_EQ(content_range_total("bytes 0-9/ +77 "), 77u);
  EXPECT_EQ(content_range_total("a/b/12"), 12u);
  EXPECT_EQ(content_range_total("300"), 300u);
  EXPECT_EQ(content_range_total("bytes 0-9/*"), std::nullopt);
  EXPECT_EQ(content_range_total("bytes 0-9/"), std::nullopt);
}

}  // namespace
}  // namespace velkin
