#include "update/range_fetch.hpp"

#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velkin {
namespace {

// The bytes of one download, filled straight from the transport's callback.
class Download final : public BodySink {
 public:
  explicit Download(const FetchSettings& settings) : settings_(settings) {}

  std::uint64_t size() const noexcept { return data_.size(); }
  Bytes take() noexcept { return std::move(data_); }

  // With a total: at least that many bytes and not none. Without: the attempt added bytes beyond `progress`
  // and did not end on a range boundary, which a cut-off range would.
  bool complete(std::uint64_t progress) const noexcept {
    if (total_) return !data_.empty() && data_.size() >= *total_;
    return data_.size() > progress && data_.size() % settings_.range_size != 0;
  }

  std::uint64_t begin(const ResponseHead& head) override {
    const std::uint64_t bound = settings_.size_bound;
    if (head.status == 206) {
      if (!total_ && head.content_range) total_ = content_range_total(*head.content_range);
      // Reserved once for the whole resource, so a large package is never moved while it grows.
      if (total_) data_.reserve(static_cast<size_t>(std::min(*total_, bound)));
      const std::uint64_t start = data_.size();
      return std::min(settings_.range_size, bound - std::min(bound, start));
    }
    // A full answer starts again from the first byte.
    data_.clear();
    if (!total_ && head.content_length) total_ = parse_stated_size(*head.content_length);
    const std::uint64_t limit = std::min(settings_.range_size, bound);
    if (total_) data_.reserve(static_cast<size_t>(std::min(*total_, limit)));
    return limit;
  }

  void append(ByteView bytes) override { data_.insert(data_.end(), bytes.begin(), bytes.end()); }

 private:
  const FetchSettings& settings_;
  Bytes data_;
  std::optional<std::uint64_t> total_;
};

}  // namespace

std::optional<std::uint64_t> parse_stated_size(std::string_view text) noexcept {
  text = trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> content_range_total(std::string_view value) noexcept {
  const auto slash = value.rfind('/');
  return parse_stated_size(slash == std::string_view::npos ? value : value.substr(slash + 1));
}

void sleep_on_thread(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

std::expected<Bytes, UpdateError> fetch(std::string_view url, const FetchSettings& settings) {
  Download download(settings);
  // The length of the data after the last attempt that brought new bytes: only passing it counts as progress.
  std::uint64_t progress = 0;
  int failures = 0;
  std::string last_failure;
  for (;;) {
    // Resume from the bytes actually held. They fall short of `progress` only after a full answer broke off,
    // and asking from `progress` then would glue later bytes onto the wrong place.
    const std::uint64_t start = download.size();
    const auto range = fmt::format("{}-{}", start, start + settings.range_size - 1);
    if (const auto attempt = http_get(url, range, settings.transport, download); !attempt) {
      last_failure = fmt::format("{}: {}", url, attempt.error());
    } else if (download.complete(progress)) {
      return download.take();
    } else {
      last_failure = fmt::format("{}: the transfer stopped early", url);
    }

    if (download.size() > progress) {
      progress = download.size();
      failures = 0;
      continue;
    }
    if (++failures >= settings.attempts) return std::unexpected(UpdateError::fetch(std::move(last_failure)));
    // The address holds the manifest's version and package names: shown, but never as terminal controls.
    settings.write_error(fmt::format("  retrying {}\n", printable(url)));
    settings.pause(retry_pause(failures));
  }
}

}  // namespace velkin
