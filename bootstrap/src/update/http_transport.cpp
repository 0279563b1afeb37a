#include "update/http_transport.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "update/http_answer.hpp"

extern "C" const unsigned char velkin_mozilla_roots[];
extern "C" const unsigned char velkin_mozilla_roots_end[];

namespace velkin {
namespace {

constexpr std::string_view user_agent = "VelkinBootstrapper";
// Fewer, larger write callbacks per 4 MiB range than curl's 16 KiB default.
constexpr long receive_buffer_size = 256 * 1024;

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// curl_global_init is not safe to race with itself; a function-local static runs it exactly once.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// curl's texts start with a capital ("Failed to connect ..."); ours are lower case. Acronyms ("SSL ...") stay.
std::string lower_case_start(std::string text) {
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The state of one transfer, shared with curl's callbacks.
class Transfer {
 public:
  Transfer(CURL* handle, BodySink& sink) : handle_(handle), sink_(sink) {}

  static size_t on_header(char* data, size_t size, size_t count, void* self) noexcept {
    static_cast<Transfer*>(self)->header_line({data, size * count});
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) noexcept {
    return static_cast<Transfer*>(self)->body({data, size * count});
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return static_cast<Transfer*>(self)->sink_.stopped() ? 1 : 0;
  }

  static int on_socket(void* self, curl_socket_t, curlsocktype purpose) noexcept {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(self)->sink_.connecting();
    return CURL_SOCKOPT_OK;
  }

  static int on_request(void* self, char*, char*, int, int) noexcept {
    static_cast<Transfer*>(self)->sink_.sending();
    return CURL_PREREQFUNC_OK;
  }

  // The attempt's outcome once curl_easy_perform has returned `code`.
  std::expected<void, std::string> finish(CURLcode code, const char* error_buffer) {
    if (failure_) return std::unexpected(std::move(*failure_));
    // Stopping at the sink's limit is the body ending early on purpose, not a failure of the transfer.
    if (code == CURLE_WRITE_ERROR && reached_limit_) return {};
    if (code != CURLE_OK) {
      const std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
      return std::unexpected(lower_case_start(text));
    }
    // An answer without a body meets the sink only here, and the sink may reserve for a stated total.
    try {
      if (!start()) return std::unexpected(std::move(*failure_));
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("not enough memory for the download"));
    }
    return {};
  }

 private:
  void header_line(std::string_view line) {
    // Every response of a redirect chain passes through here; only the last one's headers count.
    if (line.starts_with("HTTP/")) {
      head_.content_range.reset();
      head_.content_length.reset();
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    if (ascii_iequals(name, "content-range")) {
      head_.content_range.emplace(value);
    } else if (ascii_iequals(name, "content-length")) {
      head_.content_length.emplace(value);
    }
  }

  // Hands the final response's head to the sink once; false when the status refuses the answer.
  bool start() {
    if (started_) return !failure_;
    started_ = true;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &head_.status);
    if (head_.status >= 400) {
      failure_ = status_failure(head_.status);
      sink_.refused(head_.status);
      return false;
    }
    limit_ = sink_.begin(head_);
    return true;
  }

  size_t body(std::string_view bytes) noexcept {
    try {
      if (!start()) return 0;
      const auto take = static_cast<size_t>(std::min<std::uint64_t>(bytes.size(), limit_ - taken_));
      if (take > 0) sink_.append(as_bytes(bytes.substr(0, take)));
      taken_ += take;
      if (take < bytes.size()) {
        reached_limit_ = true;
        return 0;  // curl ends the transfer with a write error, which `finish` reads as the limit
      }
      return bytes.size();
    } catch (const std::bad_alloc&) {
      failure_ = "not enough memory for the download";
      return 0;
    }
  }

  CURL* handle_;
  BodySink& sink_;
  ResponseHead head_;
  bool started_ = false;
  bool reached_limit_ = false;
  std::uint64_t limit_ = 0;
  std::uint64_t taken_ = 0;
  std::optional<std::string> failure_;
};

template <typename Value>
bool set(CURL* handle, CURLoption option, Value value) {
  return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

// Where a redirect may lead from this address. An HTTPS request stays on HTTPS: a plain leg would let anyone
// on the path answer in the server's place, and a manifest's short hash prefixes can be matched by trial.
// A plain-HTTP request has nothing to lose and may go either way.
const char* redirect_protocols(std::string_view url) {
  return ascii_lower(url.substr(0, 8)) == "https://" ? "https" : "http,https";
}

// What one GET asks for and how: HTTP/1.1 only, our headers, redirects that never leave HTTPS, time limits.
bool configure_request(CURL* handle, const char* url, const char* range, curl_slist* headers,
                       const TransportSettings& settings) {
  return set(handle, CURLOPT_URL, url) && set(handle, CURLOPT_HTTPGET, 1L) &&
         set(handle, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) &&
         set(handle, CURLOPT_PROTOCOLS_STR, "http,https") &&
         set(handle, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(url)) &&
         set(handle, CURLOPT_FOLLOWLOCATION, 1L) && set(handle, CURLOPT_MAXREDIRS, settings.redirect_limit) &&
         set(handle, CURLOPT_USERAGENT, user_agent.data()) && set(handle, CURLOPT_HTTPHEADER, headers) &&
         set(handle, CURLOPT_RANGE, range) &&
         set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.deadline.count())) &&
         set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())) &&
         set(handle, CURLOPT_NOSIGNAL, 1L) && set(handle, CURLOPT_BUFFERSIZE, receive_buffer_size);
}

// The certificates of a bundle of roots, read once for the whole run. curl reads a bundle handed to it again
// for every connection, before it can check the server's certificate: the Mozilla list's 142 roots took 23
// to 27 ms of processor time each on a two-core test machine, for each of the sixty and more connections of
// a large install, eighteen of them at its start. Filling a connection's own store from the certificates
// read here takes under a millisecond. Each connection gets a store of its own, as curl sets flags on it.
class ParsedRoots {
 public:
  // The reading of the roots of one bundle, begun by the first HTTPS request for it on a thread of its own
  // and kept for the whole run, like the embedded roots; a bundle handed in (tests hand in their own
  // authority) is read once too.
  struct Reading {
    std::string pem;
    std::shared_future<const ParsedRoots*> roots;

    // The roots once they are read; nothing while they are being read, or when there was no memory to.
    const ParsedRoots* ready() const {
      if (roots.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
      try {
        return roots.get();
      } catch (const std::exception&) {
        return nullptr;
      }
    }
  };

  // The reading of the roots of `pem`, begun now when `start` says so and it had not begun; nothing when it
  // had not and no thread can be had for it.
  static const Reading* reading(std::string_view pem, bool start) {
    static std::mutex mutex;
    // A deque: what it holds stays in place as it grows, for the connections that point at it.
    static auto* const known = new std::deque<Reading>();
    const std::lock_guard lock(mutex);
    for (const Reading& reading : *known) {
      if (reading.pem == pem) return &reading;
    }
    if (!start) return nullptr;
    std::string text(pem);
    try {
      auto roots = std::async(std::launch::async, [text] { return static_cast<const ParsedRoots*>(new ParsedRoots(text)); });
      return &known->emplace_back(Reading{std::move(text), roots.share()});
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  ParsedRoots(const ParsedRoots&) = delete;
  ParsedRoots& operator=(const ParsedRoots&) = delete;

  bool empty() const noexcept { return certificates_.empty(); }

  // For CURLOPT_SSL_CTX_FUNCTION: the connection's context trusts these roots and nothing else.
  static CURLcode install(CURL*, void* context, void* self) noexcept {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    for (X509* certificate : static_cast<const ParsedRoots*>(self)->certificates_) {
      if (X509_STORE_add_cert(store, certificate) != 1) {
        X509_STORE_free(store);
        return CURLE_OUT_OF_MEMORY;
      }
    }
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(context), store);  // the context owns it from here
    return CURLE_OK;
  }

  // For CURLOPT_SSL_CTX_FUNCTION while the roots of a `Reading` are still being read: the connection goes
  // out at once, and the server's certificate, which comes a round trip later at the least, is checked
  // against the roots once they are read. Nothing of the store curl made is trusted.
  static CURLcode install_when_read(CURL*, void* context, void* reading) noexcept {
    X509_STORE* nothing = X509_STORE_new();
    if (nothing == nullptr) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(context), nothing);
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), &verify_when_read, reading);
    return CURLE_OK;
  }

 private:
  explicit ParsedRoots(std::string_view pem) {
    BIO* text = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX)));
    if (text == nullptr) return;
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(text, nullptr, nullptr, nullptr);
    BIO_free(text);
    if (items == nullptr) return;
    for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
      X509_INFO* item = sk_X509_INFO_value(items, i);
      if (item->x509 != nullptr && X509_up_ref(item->x509) == 1) certificates_.push_back(item->x509);
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
  }

  // OpenSSL's check of the server's chain, with the roots being read as the only trusted certificates.
  // Roots that could not be read (no memory) fail it; the attempt's retry then hands curl the bundle.
  static int verify_when_read(X509_STORE_CTX* chain, void* reading) noexcept {
    const ParsedRoots* roots = nullptr;
    try {
      roots = static_cast<const Reading*>(reading)->roots.get();
    } catch (const std::exception&) {
    }
    // A list of its own for each check: OpenSSL may sort a list it searches.
    STACK_OF(X509)* trusted = roots != nullptr ? sk_X509_new_null() : nullptr;
    bool listed = trusted != nullptr;
    for (std::size_t i = 0; listed && i < roots->certificates_.size(); ++i) {
      listed = sk_X509_push(trusted, roots->certificates_[i]) > 0;
    }
    if (!listed) {
      sk_X509_free(trusted);
      X509_STORE_CTX_set_error(chain, X509_V_ERR_OUT_OF_MEM);
      return 0;
    }
    X509_STORE_CTX_set0_trusted_stack(chain, trusted);
    const int verified = X509_verify_cert(chain);
    X509_STORE_CTX_set0_trusted_stack(chain, nullptr);
    sk_X509_free(trusted);  // the list alone: the certificates serve until the program ends
    return verified;
  }

  std::vector<X509*> certificates_;  // never freed: they serve until the program ends
};

// Whom the client talks to and trusts: the server itself, never a proxy, verified against the roots of
// `pem` alone: those read once (ParsedRoots), or while they are being read, those the server's certificate
// waits for. Only where no thread could be had to read them, or they are no roots at all, does curl read
// the bundle itself.
bool configure_trust(CURL* handle, std::string_view url, std::string_view pem, curl_blob* blob) {
  // An empty proxy and "*" for the exceptions: no proxy, whatever the environment says.
  if (!set(handle, CURLOPT_PROXY, "") || !set(handle, CURLOPT_NOPROXY, "*") ||
      !set(handle, CURLOPT_SSL_VERIFYPEER, 1L) || !set(handle, CURLOPT_SSL_VERIFYHOST, 2L) ||
      !set(handle, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}) ||
      // No CA file or folder of the system besides the roots handed in.
      !set(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) ||
      !set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr))) {
    return false;
  }
  const auto* reading = ParsedRoots::reading(pem, ascii_lower(url.substr(0, 8)) == "https://");
  const ParsedRoots* roots = reading != nullptr ? reading->ready() : nullptr;
  if (roots != nullptr && !roots->empty()) {
    return set(handle, CURLOPT_SSL_CTX_FUNCTION, &ParsedRoots::install) &&
           set(handle, CURLOPT_SSL_CTX_DATA, const_cast<ParsedRoots*>(roots));
  }
  if (reading != nullptr && roots == nullptr && reading->roots.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return set(handle, CURLOPT_SSL_CTX_FUNCTION, &ParsedRoots::install_when_read) &&
           set(handle, CURLOPT_SSL_CTX_DATA, const_cast<ParsedRoots::Reading*>(reading));
  }
  // A bundle that holds no certificate goes to curl as it is, which says what it makes of it.
  return set(handle, CURLOPT_CAINFO_BLOB, blob);
}

bool configure_callbacks(CURL* handle, Transfer* transfer, char* error_buffer) {
  return set(handle, CURLOPT_ERRORBUFFER, error_buffer) && set(handle, CURLOPT_HEADERFUNCTION, &Transfer::on_header) &&
         set(handle, CURLOPT_HEADERDATA, transfer) && set(handle, CURLOPT_WRITEFUNCTION, &Transfer::on_body) &&
         set(handle, CURLOPT_WRITEDATA, transfer) && set(handle, CURLOPT_NOPROGRESS, 0L) &&
         set(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress) && set(handle, CURLOPT_XFERINFODATA, transfer) &&
         set(handle, CURLOPT_SOCKOPTFUNCTION, &Transfer::on_socket) && set(handle, CURLOPT_SOCKOPTDATA, transfer) &&
         set(handle, CURLOPT_PREREQFUNCTION, &Transfer::on_request) && set(handle, CURLOPT_PREREQDATA, transfer);
}

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A part of a URL as curl reads it, or nothing when it has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

// What curl's request for a URL is made of, read with curl's own reading of URLs.
struct RequestParts {
  std::string origin;  // "<scheme>://<host>:<port>", scheme and host in lower case: what connections match
  std::string host;    // the Host header's value
  std::string target;  // the request line's path and query
  bool secure = false;
};

std::optional<RequestParts> request_parts(std::string_view url) {
  UrlHandle parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  const auto host = url_part(parsed.get(), CURLUPART_HOST);
  const auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = url_part(parsed.get(), CURLUPART_PATH, CURLU_URLENCODE);
  const auto query = url_part(parsed.get(), CURLUPART_QUERY);
  if (!scheme || !host || !port || !path || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  // A user name in the address would have curl log in; such requests are curl's alone.
  if (url_part(parsed.get(), CURLUPART_USER)) return std::nullopt;
  RequestParts parts;
  parts.secure = *scheme == "https";
  parts.origin = fmt::format("{}://{}:{}", *scheme, ascii_lower(*host), *port);
  const bool default_port = *port == (parts.secure ? "443" : "80");
  parts.host = default_port ? *host : fmt::format("{}:{}", *host, *port);
  parts.target = query ? fmt::format("{}?{}", *path, *query) : std::move(*path);
  return parts;
}

// The request that curl sends for these settings (see configure_request), byte for byte.
std::string request_text(const RequestParts& parts, std::string_view range) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nRange: bytes={}\r\nUser-Agent: {}\r\nAccept: */*\r\n\r\n", parts.target,
                     parts.host, range, user_agent);
}

// An idle connection opened ahead is no use once the server may have given up on it; servers wait for a
// first request for a minute or less, some for ten seconds.
constexpr std::chrono::seconds ahead_idle_limit{10};

}  // namespace

struct ConnectionsAhead::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  std::string origin;
  std::string roots;  // the PEM text the connections trust, kept while any of them lives
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  int opening = 0;
  std::vector<std::unique_ptr<Opened>> open;
};

struct ConnectionsAhead::Opened {
  std::shared_ptr<State> state;  // keeps the roots alive for the handle
  EasyHandle easy;
  std::chrono::steady_clock::duration took{};  // opening it: connecting, and the TLS handshake over HTTPS
  std::chrono::steady_clock::time_point at;    // when it was open
};

namespace {

// curl asks this now and then while it opens a connection ahead: a closed set stops it.
int stop_when_closed(void* state, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* shared = static_cast<ConnectionsAhead::State*>(state);
  const std::lock_guard lock(shared->mutex);
  return shared->closed ? 1 : 0;
}

// Opens one connection ahead, unless the set was closed before it began.
std::unique_ptr<ConnectionsAhead::Opened> open_ahead(const std::shared_ptr<ConnectionsAhead::State>& state,
                                                     const std::string& url,
                                                     std::chrono::milliseconds connect_timeout) {
  {
    const std::lock_guard lock(state->mutex);
    if (state->closed) return nullptr;
  }
  const auto began = std::chrono::steady_clock::now();
  auto opened = std::make_unique<ConnectionsAhead::Opened>();
  opened->state = state;
  opened->easy.reset(curl_easy_init());
  CURL* handle = opened->easy.get();
  if (handle == nullptr) return nullptr;
  curl_blob roots_blob{state->roots.data(), state->roots.size(), CURL_BLOB_NOCOPY};
  const bool configured =
      set(handle, CURLOPT_URL, url.c_str()) && set(handle, CURLOPT_CONNECT_ONLY, 1L) &&
      set(handle, CURLOPT_PROTOCOLS_STR, "http,https") && set(handle, CURLOPT_NOSIGNAL, 1L) &&
      set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count())) &&
      set(handle, CURLOPT_NOPROGRESS, 0L) && set(handle, CURLOPT_XFERINFOFUNCTION, &stop_when_closed) &&
      set(handle, CURLOPT_XFERINFODATA, state.get()) && configure_trust(handle, url, state->roots, &roots_blob);
  if (!configured || curl_easy_perform(handle) != CURLE_OK) return nullptr;
  opened->at = std::chrono::steady_clock::now();
  opened->took = opened->at - began;
  return opened;
}

// Whether an idle connection is still there: the server has not closed it or broken it off. Over TLS it may
// hold bytes already (the server's session tickets), which the answer's reading takes in its stride.
bool still_open(CURL* handle) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) return false;
  pollfd probe{socket, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) == 0;
}

// One request and its answer on a connection opened ahead, within the attempt's deadline, asking the sink
// at least every second whether to go on.
class AheadExchange {
 public:
  AheadExchange(CURL* handle, const TransportSettings& settings, BodySink& sink)
      : handle_(handle), sink_(sink), began_(std::chrono::steady_clock::now()), deadline_(began_ + settings.deadline) {
    curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket_);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t sent = 0;
      const CURLcode code = curl_easy_send(handle_, bytes.data(), bytes.size(), &sent);
      if (code == CURLE_AGAIN) {
        if (!wait(POLLOUT)) return false;
        continue;
      }
      if (code != CURLE_OK) return false;
      bytes.remove_prefix(sent);
    }
    return true;
  }

  struct Failure {
    std::string text;
    bool broke = false;  // the connection broke; otherwise the deadline passed or the sink stopped
  };

  // Bytes into `buffer`: none once the server has closed the connection.
  std::expected<std::string_view, Failure> receive(std::span<char> buffer) {
    for (;;) {
      std::size_t got = 0;
      const CURLcode code = curl_easy_recv(handle_, buffer.data(), buffer.size(), &got);
      if (code == CURLE_OK) {
        received_ += got;
        return std::string_view(buffer.data(), got);
      }
      if (code != CURLE_AGAIN) return std::unexpected(Failure{lower_case_start(curl_easy_strerror(code)), true});
      if (!wait(POLLIN)) return std::unexpected(Failure{std::move(*failure_)});
    }
  }

  std::uint64_t received() const noexcept { return received_; }

 private:
  // Until the connection is ready for `events`; false once the deadline has passed or the sink stops,
  // with the reason in `failure_`.
  bool wait(short events) {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline_) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - began_).count();
        failure_ = fmt::format("operation timed out after {} milliseconds with {} bytes received", spent, received_);
        return false;
      }
      if (sink_.stopped()) {
        failure_ = "callback aborted";
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
      pollfd ready{socket_, events, 0};
      const int waited = ::poll(&ready, 1, static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 1000)));
      if (waited > 0) return true;
      if (waited < 0 && errno != EINTR) {
        failure_ = lower_case_start(std::strerror(errno));
        return false;
      }
    }
  }

  CURL* handle_;
  BodySink& sink_;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  const std::chrono::steady_clock::time_point began_;
  const std::chrono::steady_clock::time_point deadline_;
  std::uint64_t received_ = 0;
  std::optional<std::string> failure_;
};

// Hands a body's bytes to the sink up to its limit, as the transfer's body callback does; the sink learns
// the head with the first of them, or with none for an empty body.
class BodyDelivery {
 public:
  BodyDelivery(BodySink& sink, ResponseHead head) : sink_(sink), head_(std::move(head)) {}

  // False when the limit is reached (the rest is not wanted) or the sink failed (`failure`).
  bool deliver(std::string_view bytes) {
    try {
      if (!begun_) {
        begun_ = true;
        limit_ = sink_.begin(head_);
      }
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit_ - taken_));
      if (take > 0) sink_.append(as_bytes(bytes.substr(0, take)));
      taken_ += take;
      return take == bytes.size() && taken_ < limit_;
    } catch (const std::bad_alloc&) {
      failure_ = "not enough memory for the download";
      return false;
    }
  }

  const std::optional<std::string>& failure() const noexcept { return failure_; }

 private:
  BodySink& sink_;
  const ResponseHead head_;
  bool begun_ = false;
  std::uint64_t limit_ = 0;
  std::uint64_t taken_ = 0;
  std::optional<std::string> failure_;
};

// The request on a connection opened ahead. Nothing when it must go again on a connection of curl's own:
// the connection was closed before an answer began (servers close idle connections, and a request that
// met that is asked again, as HTTP clients do), or the answer is not one read here.
std::optional<std::expected<void, std::string>> get_ahead(ConnectionsAhead::Opened& opened, const RequestParts& parts,
                                                          std::string_view range, const TransportSettings& settings,
                                                          BodySink& sink) {
  AheadExchange exchange(opened.easy.get(), settings, sink);
  sink.connecting();
  sink.sending();
  if (!exchange.send(request_text(parts, range))) return std::nullopt;
  std::vector<char> buffer(receive_buffer_size);
  std::string head;
  std::expected<AnswerHead, AnswerTrouble> answer = std::unexpected(AnswerTrouble::Incomplete);
  for (;;) {
    answer = read_answer_head(head);
    // An interim answer (100 Continue, 103 Early Hints) comes before the one that counts.
    if (answer && answer->response.status < 200) {
      head.erase(0, answer->size);
      continue;
    }
    if (answer) break;
    if (answer.error() == AnswerTrouble::Unusual) return std::nullopt;
    auto got = exchange.receive(buffer);
    const bool broke = !got ? got.error().broke : got->empty();
    if (broke && exchange.received() == 0) return std::nullopt;
    if (!got) return std::unexpected(std::move(got.error().text));
    if (got->empty()) return std::unexpected(std::string("the server closed the connection within its answer's head"));
    head.append(*got);
  }
  const long status = answer->response.status;
  // curl follows redirects, with its rules for where they may lead.
  if (status >= 300 && status < 400 && status != 304) return std::nullopt;
  if (status >= 400) {
    sink.refused(status);
    return std::unexpected(status_failure(status));
  }
  sink.opened_ahead(opened.took);
  BodyDelivery body(sink, answer->response);
  std::string_view bytes = std::string_view(head).substr(answer->size);
  std::uint64_t left = answer->body == AnswerHead::Body::Length ? answer->length : UINT64_MAX;
  if (answer->body == AnswerHead::Body::None) left = 0;
  for (;;) {
    const auto now = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left)));
    left -= now.size();
    if (!body.deliver(now) || left == 0) break;
    auto got = exchange.receive(buffer);
    if (!got) return std::unexpected(std::move(got.error().text));
    if (got->empty()) {
      if (answer->body == AnswerHead::Body::UntilClose) break;
      return std::unexpected(fmt::format("transfer closed with {} bytes remaining to read", left));
    }
    bytes = *got;
  }
  if (body.failure()) return std::unexpected(*body.failure());
  return std::expected<void, std::string>{};
}

}  // namespace

ConnectionsAhead::ConnectionsAhead(std::string_view url, int count, const TransportSettings& settings)
    : state_(std::make_shared<State>()) {
  const auto parts = request_parts(url);
  if (!parts || !curl_ready()) return;
  state_->origin = parts->origin;
  state_->roots = settings.ca_bundle.empty() ? embedded_ca_bundle() : settings.ca_bundle;
  const std::string origin_url = fmt::format("{}://{}/", parts->secure ? "https" : "http", parts->host);
  for (int i = 0; i < count; ++i) {
    try {
      {
        const std::lock_guard lock(state_->mutex);
        ++state_->opening;
      }
      std::thread([state = state_, origin_url, timeout = settings.connect_timeout] {
        auto opened = open_ahead(state, origin_url, timeout);
        const std::lock_guard lock(state->mutex);
        --state->opening;
        if (opened && !state->closed) state->open.push_back(std::move(opened));
        state->changed.notify_all();
      }).detach();
    } catch (const std::exception&) {
      const std::lock_guard lock(state_->mutex);
      --state_->opening;
      return;  // no thread to spare: the requests open their own connections
    }
  }
}

ConnectionsAhead::~ConnectionsAhead() { close(); }

void ConnectionsAhead::close() noexcept {
  std::vector<std::unique_ptr<Opened>> closing;
  {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
    closing.swap(state_->open);
    state_->changed.notify_all();
  }
}

std::size_t ConnectionsAhead::idle() const {
  const std::lock_guard lock(state_->mutex);
  return state_->open.size();
}

std::unique_ptr<ConnectionsAhead::Opened> ConnectionsAhead::take(std::string_view origin, std::string_view roots) {
  std::vector<std::unique_ptr<Opened>> stale;
  std::unique_lock lock(state_->mutex);
  if (state_->closed || origin != state_->origin || roots != state_->roots) return nullptr;
  // One still opening began before a new one would, and is open as soon as that one: it is waited for, but
  // not longer than the set has been opening already, in case it is stuck.
  const auto now = std::chrono::steady_clock::now();
  state_->changed.wait_until(lock, now + (now - state_->began), [&] {
    return state_->closed || !state_->open.empty() || state_->opening == 0;
  });
  while (!state_->closed && !state_->open.empty()) {
    auto opened = std::move(state_->open.back());
    state_->open.pop_back();
    if (std::chrono::steady_clock::now() - opened->at < ahead_idle_limit && still_open(opened->easy.get())) return opened;
    stale.push_back(std::move(opened));
  }
  return nullptr;
}

std::string status_failure(long status) { return fmt::format("the server answered with status {}", status); }

std::string_view embedded_ca_bundle() noexcept {
  return {reinterpret_cast<const char*>(velkin_mozilla_roots),
          static_cast<size_t>(velkin_mozilla_roots_end - velkin_mozilla_roots)};
}

void read_roots(std::string_view ca_bundle) {
  if (const auto* reading = ParsedRoots::reading(ca_bundle.empty() ? embedded_ca_bundle() : ca_bundle, true)) {
    reading->roots.wait();
  }
}

std::expected<void, std::string> http_get(std::string_view url, std::string_view range,
                                          const TransportSettings& settings, BodySink& sink) {
  if (!curl_ready()) return std::unexpected("the HTTP client could not be initialised");
  const std::string_view roots = settings.ca_bundle.empty() ? embedded_ca_bundle() : settings.ca_bundle;
  if (settings.ahead) {
    const auto parts = request_parts(url);
    if (auto opened = parts ? settings.ahead->take(parts->origin, roots) : nullptr) {
      if (auto answered = get_ahead(*opened, *parts, range, settings, sink)) return std::move(*answered);
    }
  }
  // A new handle per attempt: nothing, not even a connection, carries over from an attempt that went wrong.
  EasyHandle easy(curl_easy_init());
  HeaderList headers(curl_slist_append(nullptr, "Accept: */*"));
  if (!easy || !headers) return std::unexpected("the HTTP client could not be initialised");
  CURL* handle = easy.get();

  const std::string url_text(url);
  const std::string range_text(range);
  curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer(handle, sink);

  if (!configure_callbacks(handle, &transfer, error_buffer) ||
      !configure_request(handle, url_text.c_str(), range_text.c_str(), headers.get(), settings) ||
      !configure_trust(handle, url, roots, &roots_blob)) {
    const std::string text = error_buffer[0] != '\0' ? error_buffer : "the HTTP client refused its settings";
    return std::unexpected(lower_case_start(text));
  }
  return transfer.finish(curl_easy_perform(handle), error_buffer);
}

}  // namespace velkin
