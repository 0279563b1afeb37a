// libFuzzer target: the download loop as it reads a server's answers. The input scripts a server (the
// status of each answer, its Content-Range and Content-Length texts, how much of the asked range it sends
// and whether those are the resource's bytes) and the loop's settings (range size, ranges in flight, shared
// connections and opening ones beyond them, the size a manifest would state, how much counts as progress).
// Whatever the answers, the call ends, an error names the URL, no more than the bound (or the stated size) is
// ever returned, no more attempts are on the wire at once than there are shared and opening connections, and
// when every answer is an honest 206 with the right total, the result is the resource itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "update/range_fetch.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Reads the input from the front; past its end every read gives zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return used_ < size_ ? data_[used_++] : 0; }
  std::string text(std::size_t most) {
    const std::size_t length = byte() % (most + 1);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += static_cast<char>(byte());
    return out;
  }
  bool empty() const { return used_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

struct Answer {
  bool fails = false;        // the attempt fails before any answer (connection refused, TLS, deadline)
  long status = 206;
  std::optional<std::string> content_range;  // nullopt: not sent; empty: honest "bytes a-b/total"
  std::optional<std::string> content_length;
  std::size_t send = 0;      // how many body bytes of the asked range are sent (capped by what was asked)
  bool garbage = false;      // send other bytes than the resource's
  bool honest() const { return !fails && status == 206 && content_range && content_range->empty() && !garbage; }
};

constexpr std::string_view url = "http://release.test/deploy/LinuxPlayer64/manifest.txt";

class ScriptedServer {
 public:
  // `most_open`: how many attempts may be on the wire at once (0: no bound).
  ScriptedServer(std::string resource, std::vector<Answer> answers, int most_open)
      : resource_(std::move(resource)), answers_(std::move(answers)), most_open_(most_open) {}

  std::expected<void, std::string> get(std::string_view asked_url, std::string_view range, velkin::BodySink& sink) {
    require(asked_url == url);
    {
      const std::lock_guard lock(mutex_);
      ++open_;
      require(most_open_ == 0 || open_ <= most_open_);
    }
    auto result = reply(range, sink);
    const std::lock_guard lock(mutex_);
    --open_;
    return result;
  }

 private:
  std::expected<void, std::string> reply(std::string_view range, velkin::BodySink& sink) {
    Answer answer;
    {
      const std::lock_guard lock(mutex_);
      if (next_ == answers_.size()) return std::unexpected(std::string("the script has ended"));
      answer = answers_[next_++];
    }
    if (answer.fails) return std::unexpected(std::string("connection refused"));
    // "first-last" as the loop asks for it.
    const auto dash = range.find('-');
    require(dash != std::string_view::npos);
    const std::uint64_t first = std::stoull(std::string(range.substr(0, dash)));
    const std::uint64_t last = std::stoull(std::string(range.substr(dash + 1)));
    require(first <= last);
    if (answer.status >= 400) return std::unexpected(fmt::format("the server answered with status {}", answer.status));
    const std::uint64_t begin = answer.status == 206 ? first : 0;
    const std::uint64_t end =
        answer.status == 206 ? std::min<std::uint64_t>(last + 1, resource_.size()) : resource_.size();
    velkin::ResponseHead head;
    head.status = answer.status;
    if (answer.content_range) {
      head.content_range = answer.content_range->empty()
                               ? fmt::format("bytes {}-{}/{}", begin, end == 0 ? 0 : end - 1, resource_.size())
                               : *answer.content_range;
    }
    if (answer.content_length) head.content_length = *answer.content_length;
    const std::uint64_t limit = sink.begin(head);
    const std::uint64_t available = end > begin ? end - begin : 0;
    const std::uint64_t send = std::min<std::uint64_t>({available, answer.send, limit});
    std::string body = resource_.substr(begin < resource_.size() ? begin : resource_.size(), send);
    if (answer.garbage) {
      for (char& c : body) c = static_cast<char>(c ^ 0x5a);
    }
    if (!body.empty()) sink.append(velkin::as_bytes(body));
    return {};
  }

  std::string resource_;
  std::vector<Answer> answers_;
  const int most_open_;
  std::mutex mutex_;
  std::size_t next_ = 0;
  int open_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  velkin::FetchSettings settings;
  // The upper bits of the range size's byte: opening connections beyond the shared ones.
  const std::uint8_t sizing = input.byte();
  settings.range_size = 1 + sizing % 64;
  const int opening = sizing >> 6;
  settings.size_bound = 1 + input.byte() % 512;
  const std::uint8_t width = input.byte();
  settings.parallel_ranges = 1 + width % 4;
  const int connection_count = (width >> 2) % 4;  // 0: no shared connections
  std::optional<velkin::ConnectionSlots> connections;
  if (connection_count > 0) {
    connections.emplace(connection_count, opening);
    settings.opening_piece = std::max<std::uint64_t>(1, settings.range_size / 4);
    settings.connections = &*connections;
  }
  // The upper half of the same byte, so that the checked-in corpus reads as it did: how much counts as
  // progress, and whether the size is stated, rightly or wrongly.
  settings.progress_threshold = 1 + ((width >> 4) & 3) * 8;
  settings.pause = [](std::chrono::milliseconds) {};
  settings.write_error = [](std::string_view text) { require(text.starts_with("  retrying ")); };

  std::string resource(input.byte() % 256, '\0');
  for (char& c : resource) c = static_cast<char>(input.byte());
  if (width & 0x40) settings.stated_size = (width & 0x80) ? resource.size() : resource.size() ^ 1;

  std::vector<Answer> answers;
  bool all_honest = true;
  while (!input.empty() && answers.size() < 64) {
    Answer answer;
    const std::uint8_t kind = input.byte();
    answer.fails = kind % 11 == 0;
    static constexpr long statuses[] = {206, 206, 206, 200, 204, 301, 404, 500};
    answer.status = statuses[(kind >> 4) % 8];
    const std::uint8_t headers = input.byte();
    if (headers & 1) answer.content_range = (headers & 2) ? input.text(24) : std::string();
    if (headers & 4) answer.content_length = input.text(24);
    answer.garbage = (headers & 8) != 0;
    answer.send = (headers & 16) ? input.byte() : SIZE_MAX;
    all_honest = all_honest && answer.honest() && answer.send == SIZE_MAX;
    answers.push_back(std::move(answer));
  }

  ScriptedServer server(resource, answers, connection_count > 0 ? connection_count + opening : 0);
  settings.get = [&server](std::string_view asked, std::string_view range, const velkin::TransportSettings&,
                                      velkin::BodySink& sink) { return server.get(asked, range, sink); };
  const auto result = velkin::fetch(url, settings);
  if (!result) {
    require(result.error().kind == velkin::UpdateError::Kind::Fetch);
    require(result.error().text.starts_with(fmt::format("{}: ", url)));
    return 0;
  }
  require(result->size() <= settings.size_bound);
  if (settings.stated_size) require(result->size() == *settings.stated_size);
  const bool stated_rightly = !settings.stated_size || *settings.stated_size == resource.size();
  if (all_honest && stated_rightly && resource.size() <= settings.size_bound && !resource.empty()) {
    require(std::string(result->begin(), result->end()) == resource);
  }
  return 0;
}
