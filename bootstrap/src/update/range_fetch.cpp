#include "update/range_fetch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velkin {
namespace {

// One range of the resource once its total is known: the bytes [begin, end), of which `filled` are held.
struct Range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t filled = 0;
  bool claimed = false;  // someone runs it; a range is run by one thread to its end
  bool exact = false;    // asked for to its end, not as a whole range size from where it resumes
  bool opening = false;  // a first range's last piece, on an opening connection (opening_piece)
  bool complete() const noexcept { return begin + filled >= end; }
};

// The ranges that cover `wanted` less what is held, none larger than `size`, each asked for exactly.
std::vector<Range> ranges_missing(std::span<const ByteRange> held, std::span<const ByteRange> wanted,
                                  std::uint64_t total, std::uint64_t size) {
  std::vector<Range> ranges;
  for (const ByteRange& range : wanted) {
    for (const ByteRange& gap : missing_ranges(held, {range.begin, std::min(range.end, total)})) {
      for (std::uint64_t begin = gap.begin; begin < gap.end; begin += size) {
        ranges.push_back(Range{begin, std::min(gap.end, begin + size), 0, false, true});
      }
    }
  }
  return ranges;
}

// "bytes <first>-<last>/<total>", the only answer a range request of ours accepts.
std::optional<std::array<std::uint64_t, 3>> parse_content_range(std::string_view value) {
  value = trim_white_space(value);
  if (value.size() < 6 || !ascii_iequals(value.substr(0, 6), "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto digits = [](std::string_view text) -> std::optional<std::uint64_t> {
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return parse_stated_size(text);
  };
  const auto first = digits(value.substr(0, dash));
  const auto last = digits(value.substr(dash + 1, slash - dash - 1));
  const auto total = digits(value.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return std::array{*first, *last, *total};
}

// The state of one call, shared by the attempts that run at once. Until the total is known the call is the
// plain loop: one range after the other, each appended to `data`. An answer that states the total (and is
// a range answer, to a server that has not ignored ranges before) sizes `data` to it once and splits the
// rest into ranges that several threads fill in place. A whole answer to one of them sends the call back to
// the plain loop from the bytes held in one piece, for good.
class Download {
 public:
  Download(std::string_view url, const FetchSettings& settings)
      : url_(url),
        secure_(ascii_lower(url.substr(0, 8)) == "https://"),
        settings_(settings),
        ticket_(settings.connections ? settings.connections->ticket() : 0),
        bound_(std::min(settings.stated_size.value_or(settings.size_bound), settings.size_bound)),
        began_(std::chrono::steady_clock::now()) {
    set_deadline(bound_);
  }

  std::expected<Bytes, UpdateError> run();
  // Only the ranges `wanted`, into the partial, with every answer checked to be exactly what was asked.
  std::expected<void, std::string> run_sparse(std::span<const ByteRange> wanted);

  bool can_widen() const;
  bool complete(std::uint64_t progress) const noexcept;

  // Whether attempts should give up now: a range ran out of attempts, a whole answer came, a stop, or the
  // call's deadline.
  bool stopping() const noexcept {
    return ending_.load(std::memory_order_relaxed) || settings_.stop.stop_requested() || deadline_passed();
  }

 private:
  class Attempt;
  friend class Attempt;

  // Within one attempt's begin, with the lock held: sizes the buffer and splits the rest into ranges.
  // Returns the index of the range that holds the next byte, which the attempt goes on to fill.
  std::size_t widen(std::uint64_t total);
  // A resource whose size the caller states is split into ranges before anything is asked for: the
  // first range's attempt starts the others as its connection opens (or, where no connection shows, once
  // it has brought bytes), so they all go out together instead of a round trip or three after the first
  // answer. False when the call goes one range after the other: no stated size, a single range, or one
  // range in flight.
  bool widen_from_stated_size();
  // Starts the workers that wait for the first range's connection; nothing once they run.
  void start_waiting_workers();
  // Runs range `index` to its end; `failures` and `last_failure` carry over from an attempt made before.
  // True when one of its attempts handed its turn to a worker started for the next range (see
  // `start_next`): the calling thread then takes no further range.
  bool run_range(std::size_t index, int failures, std::string last_failure);
  // Claims free ranges one after the other until none is left or the call ends. Opening pieces come last,
  // for when an opening worker could not start.
  void work();
  // Runs one opening piece, then ends.
  void work_opening();
  void start_workers(std::size_t count);  // with the lock held, or before any worker runs
  void join_workers();
  // Called by an attempt whose range will end within about the time its own connection took to bring a
  // first byte: its connection no longer counts against the bound, and a worker starts on the next free
  // range, so that the new connection's handshake, request and slow start overlap this one's last bytes
  // instead of following them (with every range the same size, the connections end together and the
  // link idled for several round trips each time). False when no more may overlap now.
  bool start_next(Attempt& attempt);
  // One attempt on the wire, on a shared connection when there are such; nothing when the call is
  // stopping before one is free.
  std::optional<std::expected<void, std::string>> get(std::uint64_t start, const Range* range, Attempt& attempt);
  void end_with(std::string failure);
  void end_locked(std::string failure);  // the same, with the lock held
  // Whether bytes go to the partial by now. The first call after `keep_after` keeps what the ranges hold
  // so far (or, one range after the other, the `before` bytes held ahead of the calling attempt).
  bool keeping(std::uint64_t before);
  // With the partial given and holding bytes of the resource: those bytes in place, and the ranges that
  // miss them to fetch. Nothing when there is nothing to resume from.
  bool resume_from_partial();
  // Runs the ranges of a wide call to their end on this thread and the workers; the data when complete,
  // an error, or nothing when a range was answered whole and the call goes on one range at a time.
  // `taking_ranges`: false when the calling thread handed its turn over and takes no more ranges itself.
  std::optional<std::expected<Bytes, UpdateError>> finish_wide(bool taking_ranges = true);
  void retry(int failures);
  void pause(std::chrono::milliseconds time);
  std::uint64_t held_in_one_piece() const;
  void set_deadline(std::uint64_t size) noexcept;
  bool deadline_passed() const noexcept;
  std::chrono::steady_clock::duration until_deadline() const noexcept;
  // With the lock held: a total the server states that cannot be the resource's ends the call.
  void check_total(std::uint64_t total);
  // After an attempt of the plain loop: more than may be held ends the call; nullopt while within.
  std::optional<std::string> beyond_bound() const;
  std::string stopped_early() const { return fmt::format("{}: the transfer stopped early", url_); }
  std::string range_text(std::uint64_t start, const Range* range) const {
    const std::uint64_t last = range != nullptr && range->exact ? range->end - 1 : start + settings_.range_size - 1;
    return fmt::format("{}-{}", start, last);
  }

  const std::string url_;
  const bool secure_;  // over HTTPS
  const FetchSettings& settings_;
  const std::uint64_t ticket_;
  const std::uint64_t bound_;  // the most the resource may hold: the stated size, when known, within the bound
  const std::chrono::steady_clock::time_point began_;
  std::atomic<std::chrono::steady_clock::rep> deadline_{0};  // since the clock's epoch
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  Bytes data_;
  std::optional<std::uint64_t> total_;
  bool whole_answer_seen_ = false;  // the server ignored a range once: never several at a time again
  std::vector<Range> ranges_;       // empty while one range follows the other
  bool sparse_ = false;             // the bytes go to the partial alone, each answer checked to be exact
  std::atomic<bool> keeping_ = false;
  std::deque<std::thread> workers_;  // grows while workers run (start_next); a deque keeps the started ones in place
  int overlapping_ = 0;              // attempts that have started the next range and still run
  std::size_t waiting_workers_ = 0;  // workers to start once the first range's connection opens
  std::size_t opening_workers_ = 0;  // the same, for the opening pieces
  std::atomic<bool> answered_ = false;  // the first answer's time was told (FetchSettings::answered)
  std::atomic<bool> ending_ = false;
  std::optional<std::string> failure_;
};

// The sink of one attempt. `range` is the range it fills when the call is wide; a plain attempt gets one
// when its own answer widens the call.
class Download::Attempt final : public BodySink {
 public:
  Attempt(Download& download, std::optional<std::size_t> range) : download_(download), range_(range) {}

  std::optional<std::size_t> range() const noexcept { return range_; }
  std::uint64_t taken() const noexcept { return taken_; }
  bool whole_answer() const noexcept { return whole_answer_; }
  // Whether the answer brought all that this attempt asked for: its range to the end.
  bool finished() const noexcept { return limit_ > 0 && taken_ >= limit_; }
  // Whether this attempt started the next range (`Download::start_next`), and whether a worker took
  // this thread's turn for it.
  bool overlapped() const noexcept { return overlapped_; }
  bool handed_over() const noexcept { return handed_over_; }
  void hand_over() noexcept { handed_over_ = true; }

  // Its connection is about to be opened: the time to the first byte is measured from here.
  void started() noexcept { started_ = sent_ = std::chrono::steady_clock::now(); }

  std::uint64_t begin(const ResponseHead& head) override {
    const auto now = std::chrono::steady_clock::now();
    if (download_.settings_.answered && !download_.answered_.exchange(true)) download_.settings_.answered(now - sent_);
    limit_ = take_at_most(head);
    if (range_) mark_time_ = first_byte_ = now;
    return limit_;
  }

  void append(ByteView bytes) override {
    if (download_.sparse_) {
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    } else if (range_) {
      // In place: the buffer has its final size, and no other attempt writes this stretch. Only the last
      // range may be offered more than its stretch (see take_at_most), and then the resource is too long.
      const std::uint64_t room = end_ - std::min(end_, position_ + taken_);
      if (bytes.size() > room) {
        bytes = bytes.first(static_cast<std::size_t>(room));
        download_.end_with(fmt::format("{}: the server sent more than the {} bytes expected", download_.url_,
                                       download_.bound_));
      }
      std::memcpy(download_.data_.data() + position_ + taken_, bytes.data(), bytes.size());
    } else {
      download_.data_.insert(download_.data_.end(), bytes.begin(), bytes.end());
    }
    taken_ += bytes.size();
    if (taken_ - kept_ >= download_.settings_.keep_piece) keep();
    // An opening piece holds no place among the shared connections to give up early.
    if (range_ && !overlapped_ && limit_ > 0 && !download_.ranges_[*range_].opening) consider_next();
  }

  bool stopped() const noexcept override { return download_.stopping(); }

  // Over HTTP the first range's request goes out before the others start, so that the server sees the
  // ranges in order at no cost; over HTTPS, where it waits for the handshake, they start as its connection
  // opens rather than that handshake later.
  void connecting() noexcept override {
    if (download_.secure_) start_waiting_workers();
  }
  void sending() noexcept override {
    sent_ = std::chrono::steady_clock::now();
    start_waiting_workers();
  }
  // The time to the first byte counts the opening of a connection opened ahead, as it counts that of one
  // opened by the attempt: it says how early the next range's own connection must open.
  void opened_ahead(std::chrono::steady_clock::duration opening) noexcept override { started_ -= opening; }

  void refused(long status) override {
    // A range the server cannot give, this resource has no such bytes there: no retry will change that.
    if (download_.sparse_ && status == 416) {
      download_.end_with(fmt::format("{}: the server refused the range with status 416", download_.url_));
    }
  }

  void start_waiting_workers() noexcept {
    try {
      download_.start_waiting_workers();
    } catch (...) {
      // No thread to spare now: they are started again once this attempt has brought bytes.
    }
  }

  // Hands the bytes taken since the last time to the partial, where there is one.
  void keep() {
    PartialDownload* const partial = download_.settings_.partial;
    if (partial == nullptr || taken_ == kept_ || !download_.keeping(base_)) return;
    const std::uint64_t offset = base_ + kept_;
    const auto count = static_cast<std::size_t>(taken_ - kept_);
    // Keeping is a help for a later launch: a disk that refuses it costs nothing now.
    if (download_.sparse_) {
      (void)partial->keep(offset, pending_);
      pending_.clear();
    } else if (offset + count <= download_.data_.size()) {
      (void)partial->keep(offset, ByteView(download_.data_.data() + offset, count));
    }
    kept_ = taken_;
  }

 private:
  std::uint64_t take_at_most(const ResponseHead& head) {
    Download& d = download_;
    const std::uint64_t bound = d.bound_;
    const std::lock_guard lock(d.mutex_);
    if (range_) {
      const Range& range = d.ranges_[*range_];
      position_ = range.begin + range.filled;
      base_ = position_;
      end_ = range.end;
      if (d.sparse_) {
        // Only exactly the bytes asked for will do, from a server that honours ranges.
        const auto stated = head.status == 206 && head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
        if (!stated || (*stated)[0] != position_ || (*stated)[1] != range.end - 1 || (*stated)[2] != *d.total_) {
          d.end_locked(fmt::format("{}: the server answered bytes {}-{} with status {} and {}", d.url_, position_,
                                   range.end - 1, head.status,
                                   head.content_range ? printable(*head.content_range) : std::string("no range")));
          return 0;
        }
      } else if (head.status != 206) {
        // Ranges ignored: nothing of this answer is taken, and the call goes back to one range at a time.
        whole_answer_ = true;
        d.whole_answer_seen_ = true;
        d.ending_ = true;
        d.wake_.notify_all();
        return 0;
      } else if (d.settings_.stated_size && head.content_range) {
        // The ranges may have gone out before any answer told the total: each one that tells it must
        // tell the size the caller stated.
        if (const auto total = content_range_total(*head.content_range); total && *total != *d.total_) {
          d.check_total(*total);
          return 0;
        }
      }
      // A server that states no total may still hold more than the caller said: the last range takes one
      // byte more, so that a longer body shows.
      const bool last = d.settings_.stated_size && range.end == *d.total_;
      return range.end - position_ + (last ? 1 : 0);
    }
    // Where the bound, not the range, ends what this attempt may take, it takes one byte more: the body
    // that brings it is longer than the resource may be.
    const auto room_from = [&](std::uint64_t start) {
      const std::uint64_t room = bound - std::min(bound, start);
      return room < d.settings_.range_size ? room + 1 : d.settings_.range_size;
    };
    if (head.status == 206) {
      if (!d.total_ && head.content_range) {
        d.total_ = content_range_total(*head.content_range);
        if (d.total_) d.check_total(*d.total_);
        if (d.stopping()) return 0;
      }
      const std::uint64_t start = d.data_.size();
      base_ = start;
      if (d.can_widen()) {
        range_ = d.widen(*d.total_);
        const Range& range = d.ranges_[*range_];
        position_ = start;
        end_ = range.end;
        return range.end - position_;
      }
      // Reserved once for the whole resource (and the byte that would show it too long), so a large
      // package is never moved while it grows.
      if (d.total_) d.data_.reserve(static_cast<size_t>(std::min(*d.total_, bound) + 1));
      return room_from(start);
    }
    // A full answer starts again from the first byte.
    d.whole_answer_seen_ = true;
    d.data_.clear();
    base_ = 0;
    if (!d.total_ && head.content_length) {
      d.total_ = parse_stated_size(*head.content_length);
      if (d.total_) d.check_total(*d.total_);
      if (d.stopping()) return 0;
    }
    const std::uint64_t limit = room_from(0);
    if (d.total_) d.data_.reserve(static_cast<size_t>(std::min(*d.total_, limit)));
    return limit;
  }

  // The rate is measured over windows as long as the time to the first byte (a round trip or more), so
  // that the range's end is foreseen from what the connection does now, not from its slow start.
  void consider_next() {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto setup = first_byte_ - started_;
    const auto window = std::max<steady_clock::duration>(setup, milliseconds(10));
    if (now - mark_time_ >= window) {
      rate_ = static_cast<double>(taken_ - mark_taken_) / duration<double>(now - mark_time_).count();
      mark_time_ = now;
      mark_taken_ = taken_;
    }
    if (rate_ <= 0 || download_.settings_.overlap_lead <= 0) return;
    const std::uint64_t left = end_ - std::min(end_, position_ + taken_);
    const double lead = duration<double>(setup).count() * download_.settings_.overlap_lead;
    if (left > 0 && static_cast<double>(left) <= rate_ * lead) overlapped_ = download_.start_next(*this);
  }

  Download& download_;
  std::optional<std::size_t> range_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point first_byte_ = started_;
  std::chrono::steady_clock::time_point sent_ = started_;  // when the request went out
  std::chrono::steady_clock::time_point mark_time_ = started_;
  std::uint64_t mark_taken_ = 0;
  double rate_ = 0;  // bytes a second over the last window
  bool overlapped_ = false;
  bool handed_over_ = false;
  std::uint64_t position_ = 0;
  std::uint64_t base_ = 0;   // where in the resource the first byte taken belongs
  std::uint64_t end_ = 0;    // the end of the range this attempt fills, when the call is wide
  std::uint64_t taken_ = 0;
  std::uint64_t kept_ = 0;   // of the bytes taken, those handed to the partial
  std::uint64_t limit_ = 0;
  Bytes pending_;            // a sparse call's bytes not yet handed to the partial
  bool whole_answer_ = false;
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


namespace {

bool Download::can_widen() const {
  if (settings_.parallel_ranges < 2 || whole_answer_seen_ || !ranges_.empty() || !total_) return false;
  const std::uint64_t total = *total_;
  const std::uint64_t held = data_.size();
  // Only with at least one more range after the one that holds the next byte; a resource of one range
  // is fetched exactly as one range after the other would.
  return total <= bound_ && held < total && total - held > settings_.range_size - held % settings_.range_size;
}

std::size_t Download::widen(std::uint64_t total) {
  const std::uint64_t held = data_.size();
  data_.resize(static_cast<std::size_t>(total));
  for (std::uint64_t begin = 0; begin < total; begin += settings_.range_size) {
    const std::uint64_t end = std::min(total, begin + settings_.range_size);
    ranges_.push_back(Range{begin, end, std::min(end, std::max(begin, held)) - begin});
  }
  const std::size_t current = static_cast<std::size_t>(held / settings_.range_size);
  ranges_[current].claimed = true;
  std::size_t free = 0;
  for (const Range& range : ranges_) free += !range.claimed && !range.complete() ? 1 : 0;
  start_workers(std::min<std::size_t>(free, static_cast<std::size_t>(settings_.parallel_ranges - 1)));
  return current;
}

void Download::start_workers(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

void Download::join_workers() {
  // Only running workers start others, so once every worker so far is joined none is left to come.
  for (std::size_t i = 0;; ++i) {
    std::thread* worker = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (i == workers_.size()) {
        workers_.clear();
        return;
      }
      worker = &workers_[i];
    }
    worker->join();
  }
}

bool Download::start_next(Attempt& attempt) {
  const std::lock_guard lock(mutex_);
  if (settings_.parallel_ranges < 2 || stopping()) return false;
  // Its place counts for whatever comes next: this call's next range, or another download's.
  if (settings_.connections) {
    if (!settings_.connections->give_up_early(settings_.overlapping_ranges)) return false;
  } else if (overlapping_ < settings_.overlapping_ranges) {
    ++overlapping_;
  } else {
    return false;
  }
  if (std::ranges::any_of(ranges_, [](const Range& range) { return !range.claimed && !range.complete(); })) {
    try {
      start_workers(1);
      attempt.hand_over();
    } catch (...) {
      // No thread to spare: this one takes the next range once its own ends, as it would have.
    }
  }
  return true;
}

bool Download::widen_from_stated_size() {
  if (!settings_.stated_size || settings_.parallel_ranges < 2 || *settings_.stated_size <= settings_.range_size) {
    return false;
  }
  const std::uint64_t total = *settings_.stated_size;  // within the bound, which `run` checked
  total_ = total;
  data_.resize(static_cast<std::size_t>(total));
  for (std::uint64_t begin = 0; begin < total; begin += settings_.range_size) {
    ranges_.push_back(Range{begin, std::min(total, begin + settings_.range_size)});
  }
  waiting_workers_ = std::min<std::size_t>(ranges_.size(), static_cast<std::size_t>(settings_.parallel_ranges)) - 1;
  const std::uint64_t piece = settings_.opening_piece;
  if (settings_.connections && piece > 0) {
    // Each piece right behind the range it was cut from: the ranges stay in the order of their bytes.
    std::vector<Range> split;
    const std::size_t first = waiting_workers_ + 1;
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
      split.push_back(ranges_[i]);
      if (i >= first) continue;
      std::size_t pieces = 0;
      const std::uint64_t end = ranges_[i].end;
      while (pieces < settings_.opening_pieces && end - ranges_[i].begin >= (4 + pieces) * piece &&
             settings_.connections->take_opening()) {
        ++pieces;
      }
      if (pieces == 0) continue;
      split.back().end = end - pieces * piece;
      split.back().exact = true;
      for (std::uint64_t cut = end - pieces * piece; cut < end; cut += piece) {
        split.push_back(Range{.begin = cut, .end = cut + piece, .exact = true, .opening = true});
      }
      opening_workers_ += pieces;
    }
    ranges_ = std::move(split);
  }
  return true;
}

void Download::start_waiting_workers() {
  const std::lock_guard lock(mutex_);
  start_workers(std::exchange(waiting_workers_, 0));
  for (std::size_t i = std::exchange(opening_workers_, 0); i > 0; --i) workers_.emplace_back([this] { work_opening(); });
}

void Download::work_opening() {
  std::optional<std::size_t> index;
  {
    const std::lock_guard lock(mutex_);
    if (stopping()) return;
    for (std::size_t i = 0; i < ranges_.size() && !index; ++i) {
      if (ranges_[i].opening && !ranges_[i].claimed && !ranges_[i].complete()) index = i;
    }
    if (!index) return;
    ranges_[*index].claimed = true;
  }
  run_range(*index, 0, {});
}

void Download::work() {
  for (;;) {
    std::optional<std::size_t> index;
    {
      const std::lock_guard lock(mutex_);
      if (stopping()) return;
      for (const bool opening : {false, true}) {
        for (std::size_t i = 0; i < ranges_.size() && !index; ++i) {
          if (ranges_[i].opening == opening && !ranges_[i].claimed && !ranges_[i].complete()) index = i;
        }
      }
      if (!index) return;
      ranges_[*index].claimed = true;
    }
    if (run_range(*index, 0, {})) return;
  }
}

std::optional<std::expected<void, std::string>> Download::get(std::uint64_t start, const Range* range, Attempt& attempt) {
  const bool opening = range != nullptr && range->opening;  // its connection is beyond the bound
  ConnectionSlots* const connections = opening ? nullptr : settings_.connections;
  if (connections && !connections->acquire(ticket_, [this] { return stopping(); })) return std::nullopt;
  const struct Held {
    Download& download;
    Attempt& attempt;
    bool opening;
    ~Held() {
      if (opening) return;
      ConnectionSlots* const connections = download.settings_.connections;
      if (!attempt.overlapped()) {
        if (connections) connections->release();
      } else if (connections) {
        connections->ended();  // its place was given up when it started the next range
      } else {
        const std::lock_guard lock(download.mutex_);
        --download.overlapping_;
      }
    }
  } held{*this, attempt, opening};
  attempt.started();
  return settings_.get(url_, range_text(start, range), settings_.transport, attempt);
}

void Download::end_with(std::string failure) {
  const std::lock_guard lock(mutex_);
  end_locked(std::move(failure));
}

bool Download::keeping(std::uint64_t before) {
  if (keeping_) return true;
  PartialDownload* const partial = settings_.partial;
  if (partial == nullptr || std::chrono::steady_clock::now() - began_ < settings_.keep_after) return false;
  const std::lock_guard lock(mutex_);
  if (keeping_.exchange(true)) return true;
  if (ranges_.empty()) {
    if (before > 0 && before <= data_.size()) (void)partial->keep(0, ByteView(data_.data(), static_cast<std::size_t>(before)));
    return true;
  }
  for (const Range& range : ranges_) {
    if (range.filled > 0) {
      (void)partial->keep(range.begin, ByteView(data_.data() + range.begin, static_cast<std::size_t>(range.filled)));
    }
  }
  return true;
}

void Download::end_locked(std::string failure) {
  if (!failure_) failure_ = std::move(failure);
  ending_ = true;
  wake_.notify_all();
}

void Download::pause(std::chrono::milliseconds time) {
  if (settings_.pause) {
    settings_.pause(time);
    return;
  }
  std::unique_lock lock(mutex_);
  const auto wait = std::min<std::chrono::steady_clock::duration>(time, until_deadline());
  wake_.wait_for(lock, settings_.stop, wait, [this] { return ending_.load(); });
}

void Download::set_deadline(std::uint64_t size) noexcept {
  // In seconds, and never beyond a few years, so that no bound or rate a caller sets can overflow the clock.
  const double rate = static_cast<double>(std::max<std::uint64_t>(settings_.deadline_rate, 1));
  const double transfer = std::min(static_cast<double>(size) / rate, 1e8);
  const auto allowance = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      settings_.deadline_base + std::chrono::duration<double>(transfer));
  deadline_ = (began_ + allowance).time_since_epoch().count();
}

bool Download::deadline_passed() const noexcept { return until_deadline() <= std::chrono::steady_clock::duration::zero(); }

std::chrono::steady_clock::duration Download::until_deadline() const noexcept {
  const std::chrono::steady_clock::time_point deadline{std::chrono::steady_clock::duration(deadline_.load())};
  return deadline - std::chrono::steady_clock::now();
}

void Download::check_total(std::uint64_t total) {
  const auto end = [&](std::string failure) { end_locked(std::move(failure)); };
  if (settings_.stated_size && total != *settings_.stated_size) {
    return end(fmt::format("{}: the server states {} bytes, {} expected", url_, total, *settings_.stated_size));
  }
  if (total > bound_) {
    return end(fmt::format("{}: the server states {} bytes, more than the {} a download may hold", url_, total, bound_));
  }
  // The deadline follows the size the server gives, once known, unless the caller knew it before.
  if (!settings_.stated_size) set_deadline(total);
}

std::optional<std::string> Download::beyond_bound() const {
  if (data_.size() <= bound_) return std::nullopt;
  if (settings_.stated_size) return fmt::format("{}: the server sent more than the {} bytes expected", url_, bound_);
  return fmt::format("{}: the server sent more than the {} bytes a download may hold", url_, bound_);
}

// The one place that writes the retry line. The address holds the manifest's version and package names:
// shown, but never as terminal controls.
void Download::retry(int failures) {
  settings_.write_error(fmt::format("  retrying {}\n", printable(url_)));
  pause(retry_pause(failures));
}

bool Download::run_range(std::size_t index, int failures, std::string last_failure) {
  bool handed_over = false;
  for (bool first = !last_failure.empty();; first = false) {
    if (!first) {
      if (stopping()) return handed_over;
      Attempt attempt(*this, index);
      std::uint64_t start = 0;
      {
        const std::lock_guard lock(mutex_);
        if (ranges_[index].complete()) return handed_over;
        start = ranges_[index].begin + ranges_[index].filled;
      }
      // The ranges are all made before any worker starts, so this one stays where it is.
      const auto result = get(start, &ranges_[index], attempt);
      handed_over = handed_over || attempt.handed_over();
      if (attempt.taken() > 0) start_waiting_workers();
      if (!result) return handed_over;
      bool complete = false;
      {
        const std::lock_guard lock(mutex_);
        ranges_[index].filled += attempt.taken();
        complete = ranges_[index].complete();
      }
      // After `filled`: keeping that begins meanwhile either sees these bytes there or leaves them to this.
      attempt.keep();
      if (complete || attempt.whole_answer() || stopping()) return handed_over;
      last_failure = *result ? stopped_early() : fmt::format("{}: {}", url_, result->error());
      if (attempt.taken() >= settings_.progress_threshold) {
        failures = 0;
        continue;
      }
    } else {
      const std::lock_guard lock(mutex_);
      if (ranges_[index].complete()) return handed_over;
    }
    if (++failures >= settings_.attempts) {
      end_with(std::move(last_failure));
      return handed_over;
    }
    retry(failures);
  }
}

std::uint64_t Download::held_in_one_piece() const {
  std::uint64_t held = 0;
  for (const Range& range : ranges_) {
    held = range.begin + range.filled;
    if (!range.complete()) break;
  }
  return held;
}

bool Download::resume_from_partial() {
  PartialDownload* const partial = settings_.partial;
  if (partial == nullptr || !settings_.stated_size || partial->size() != *settings_.stated_size) return false;
  const auto held = partial->held();
  if (held.empty()) return false;
  const std::uint64_t total = *settings_.stated_size;
  data_.resize(static_cast<std::size_t>(total));
  for (const ByteRange& range : held) {
    const std::span<std::uint8_t> into(data_.data() + range.begin, static_cast<std::size_t>(range.size()));
    if (!partial->read(range.begin, into)) {
      data_.clear();
      return false;
    }
  }
  total_ = total;
  const ByteRange whole[] = {{0, total}};
  ranges_ = ranges_missing(held, whole, total, settings_.range_size);
  return true;
}

std::optional<std::expected<Bytes, UpdateError>> Download::finish_wide(bool taking_ranges) {
  const auto fail = [](std::string text) { return std::unexpected(UpdateError::fetch(std::move(text))); };
  if (taking_ranges) work();
  join_workers();
  waiting_workers_ = 0;
  if (failure_) return fail(std::move(*failure_));
  if (settings_.stop.stop_requested()) return fail(fmt::format("{}: the download was stopped", url_));
  if (std::ranges::all_of(ranges_, &Range::complete)) return std::move(data_);
  if (deadline_passed()) return fail(stopped_early());
  // A range was answered whole: on one range at a time from the bytes held in one piece.
  data_.resize(static_cast<std::size_t>(held_in_one_piece()));
  ranges_.clear();
  ending_ = false;
  return std::nullopt;
}

std::expected<Bytes, UpdateError> Download::run() {
  const auto fail = [](std::string text) { return std::unexpected(UpdateError::fetch(std::move(text))); };
  if (settings_.stated_size && *settings_.stated_size > settings_.size_bound) {
    return fail(fmt::format("{}: {} bytes expected, more than the {} a download may hold", url_, *settings_.stated_size,
                            settings_.size_bound));
  }
  // The length of the data after the last attempt that brought new bytes: only passing it counts as progress.
  std::uint64_t progress = 0;
  int failures = 0;
  std::string last_failure;
  if (resume_from_partial()) {
    // What an earlier launch fetched is in place; only the ranges it missed are asked for, several at once.
    if (ranges_.empty()) return std::move(data_);
    const std::size_t count = std::min<std::size_t>(ranges_.size(), static_cast<std::size_t>(std::max(settings_.parallel_ranges, 1)));
    start_workers(count - 1);
    if (auto finished = finish_wide()) return std::move(*finished);
    progress = data_.size();
  } else if (widen_from_stated_size()) {
    if (auto finished = finish_wide()) return std::move(*finished);
    progress = data_.size();
  }
  // At the deadline the call ends with the reason the attempts before it gave, or as one that stopped early.
  const auto past_deadline = [&] { return fail(last_failure.empty() ? stopped_early() : last_failure); };
  for (;;) {
    if (settings_.stop.stop_requested()) break;
    if (deadline_passed()) return past_deadline();
    // Resume from the bytes actually held. They fall short of `progress` only after a full answer broke off,
    // and asking from `progress` then would glue later bytes onto the wrong place.
    const std::uint64_t start = data_.size();
    Attempt attempt(*this, std::nullopt);
    const auto got = get(start, nullptr, attempt);
    if (attempt.range()) {
      // The answer stated the total and the call went wide: this attempt was the first of its range. The
      // workers it started are joined before anything else ends the call.
      const auto& result = *got;
      {
        const std::lock_guard lock(mutex_);
        ranges_[*attempt.range()].filled += attempt.taken();
      }
      attempt.keep();
      std::string failure;
      if (!stopping()) failure = result ? stopped_early() : fmt::format("{}: {}", url_, result.error());
      const bool counts = attempt.taken() >= settings_.progress_threshold;
      const bool handed_over = run_range(*attempt.range(), counts ? 0 : failures, counts ? std::string{} : failure);
      if (auto finished = finish_wide(!handed_over && !attempt.handed_over())) return std::move(*finished);
      progress = data_.size();
      failures = 0;
      continue;
    }
    attempt.keep();
    // A total that cannot be the resource's, told in this attempt's answer.
    if (failure_) return fail(std::move(*failure_));
    // Nothing: the call was stopping before a connection was free, for the stop or the deadline above.
    if (!got) continue;
    const auto& result = *got;
    if (auto beyond = beyond_bound()) return fail(std::move(*beyond));
    if (!result && deadline_passed()) {
      // An attempt that the deadline cut short says only that; the reason before it says more.
      if (last_failure.empty()) last_failure = stopped_early();
    } else if (!result) {
      last_failure = fmt::format("{}: {}", url_, result.error());
    } else if (complete(progress)) {
      if (settings_.stated_size && data_.size() != *settings_.stated_size) {
        return fail(fmt::format("{}: the server sent {} bytes, {} expected", url_, data_.size(), *settings_.stated_size));
      }
      return std::move(data_);
    } else {
      last_failure = stopped_early();
    }

    // Progress: new bytes beyond any held before, at least the threshold of them or the rest of the range.
    if (data_.size() > progress) {
      const bool counts = data_.size() - progress >= settings_.progress_threshold || attempt.finished();
      progress = data_.size();
      if (counts) {
        failures = 0;
        continue;
      }
    }
    // An attempt cut short by a stop is no failure of the server's: no retry line, no pause.
    if (settings_.stop.stop_requested()) break;
    if (deadline_passed()) return past_deadline();
    if (++failures >= settings_.attempts) return fail(std::move(last_failure));
    retry(failures);
  }
  return fail(fmt::format("{}: the download was stopped", url_));
}

std::expected<void, std::string> Download::run_sparse(std::span<const ByteRange> wanted) {
  if (settings_.partial == nullptr || !settings_.stated_size || settings_.partial->size() != *settings_.stated_size) {
    return std::unexpected(fmt::format("{}: no partial download of its size to fetch ranges into", url_));
  }
  sparse_ = true;
  keeping_ = true;  // nothing of a sparse call is held anywhere else
  total_ = *settings_.stated_size;
  ranges_ = ranges_missing(settings_.partial->held(), wanted, *total_, settings_.range_size);
  std::uint64_t asked = 0;
  for (const Range& range : ranges_) asked += range.end - range.begin;
  set_deadline(asked);
  if (ranges_.empty()) return {};
  start_workers(std::min<std::size_t>(ranges_.size(), static_cast<std::size_t>(std::max(settings_.parallel_ranges, 1))) - 1);
  work();
  join_workers();
  if (failure_) return std::unexpected(std::move(*failure_));
  if (settings_.stop.stop_requested()) return std::unexpected(fmt::format("{}: the download was stopped", url_));
  if (!std::ranges::all_of(ranges_, &Range::complete)) return std::unexpected(stopped_early());
  return {};
}

// With a total: at least that many bytes and not none. Without: the attempt added bytes beyond `progress`
// and did not end on a range boundary, which a cut-off range would.
bool Download::complete(std::uint64_t progress) const noexcept {
  if (total_) return !data_.empty() && data_.size() >= *total_;
  return data_.size() > progress && data_.size() % settings_.range_size != 0;
}

}  // namespace

std::expected<Bytes, UpdateError> fetch(std::string_view url, const FetchSettings& settings) {
  Download download(url, settings);
  return download.run();
}

std::expected<void, std::string> fetch_ranges(std::string_view url, std::span<const ByteRange> wanted,
                                              const FetchSettings& settings) {
  Download download(url, settings);
  return download.run_sparse(wanted);
}

}  // namespace velkin
