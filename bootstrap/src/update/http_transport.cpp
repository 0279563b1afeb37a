#include "update/http_transport.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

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
  // The certificates of `pem` once they have been read; the first call for an HTTPS address starts reading
  // them on a thread of their own. Until they are read, connections hand curl the bundle as before, which
  // it reads once its first message to the server is out. Kept for the whole run, like the embedded roots;
  // a bundle handed in (tests hand in their own authority) is read once too.
  static const ParsedRoots* ready(std::string_view pem, bool start) {
    const auto roots = reading(pem, start);
    if (!roots || roots->wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
    try {
      return roots->get();
    } catch (const std::exception&) {  // no memory to read them: connections go on handing curl the bundle
      return nullptr;
    }
  }

  // Starts reading the certificates of `pem` unless that has begun, and waits for them.
  static void wait(std::string_view pem) {
    if (const auto roots = reading(pem, true)) roots->wait();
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

  // The reading of the certificates of `pem`, begun now when `start` says so and it had not begun.
  static std::optional<std::shared_future<const ParsedRoots*>> reading(std::string_view pem, bool start) {
    static std::mutex mutex;
    static auto* const known = new std::vector<std::pair<std::string, std::shared_future<const ParsedRoots*>>>();
    const std::lock_guard lock(mutex);
    for (const auto& [text, roots] : *known) {
      if (text == pem) return roots;
    }
    if (!start) return std::nullopt;
    std::string text(pem);
    try {
      auto roots = std::async(std::launch::async, [text] { return static_cast<const ParsedRoots*>(new ParsedRoots(text)); });
      return known->emplace_back(std::move(text), roots.share()).second;
    } catch (const std::exception&) {  // no thread to be had: connections go on handing curl the bundle
      return std::nullopt;
    }
  }

  std::vector<X509*> certificates_;  // never freed: they serve until the program ends
};

// Whom the client talks to and trusts: the server itself, never a proxy, verified against the roots of
// `pem` alone.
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
  // A bundle that holds no certificate goes to curl as it is, which says what it makes of it.
  const ParsedRoots* roots = ParsedRoots::ready(pem, ascii_lower(url.substr(0, 8)) == "https://");
  if (roots == nullptr || roots->empty()) return set(handle, CURLOPT_CAINFO_BLOB, blob);
  return set(handle, CURLOPT_SSL_CTX_FUNCTION, &ParsedRoots::install) &&
         set(handle, CURLOPT_SSL_CTX_DATA, const_cast<ParsedRoots*>(roots));
}

bool configure_callbacks(CURL* handle, Transfer* transfer, char* error_buffer) {
  return set(handle, CURLOPT_ERRORBUFFER, error_buffer) && set(handle, CURLOPT_HEADERFUNCTION, &Transfer::on_header) &&
         set(handle, CURLOPT_HEADERDATA, transfer) && set(handle, CURLOPT_WRITEFUNCTION, &Transfer::on_body) &&
         set(handle, CURLOPT_WRITEDATA, transfer) && set(handle, CURLOPT_NOPROGRESS, 0L) &&
         set(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress) && set(handle, CURLOPT_XFERINFODATA, transfer) &&
         set(handle, CURLOPT_SOCKOPTFUNCTION, &Transfer::on_socket) && set(handle, CURLOPT_SOCKOPTDATA, transfer) &&
         set(handle, CURLOPT_PREREQFUNCTION, &Transfer::on_request) && set(handle, CURLOPT_PREREQDATA, transfer);
}

}  // namespace

std::string status_failure(long status) { return fmt::format("the server answered with status {}", status); }

std::string_view embedded_ca_bundle() noexcept {
  return {reinterpret_cast<const char*>(velkin_mozilla_roots),
          static_cast<size_t>(velkin_mozilla_roots_end - velkin_mozilla_roots)};
}

void read_roots(std::string_view ca_bundle) { ParsedRoots::wait(ca_bundle.empty() ? embedded_ca_bundle() : ca_bundle); }

std::expected<void, std::string> http_get(std::string_view url, std::string_view range,
                                          const TransportSettings& settings, BodySink& sink) {
  if (!curl_ready()) return std::unexpected("the HTTP client could not be initialised");
  // A new handle per attempt: nothing, not even a connection, carries over from an attempt that went wrong.
  EasyHandle easy(curl_easy_init());
  HeaderList headers(curl_slist_append(nullptr, "Accept: */*"));
  if (!easy || !headers) return std::unexpected("the HTTP client could not be initialised");
  CURL* handle = easy.get();

  const std::string url_text(url);
  const std::string range_text(range);
  const std::string_view roots = settings.ca_bundle.empty() ? embedded_ca_bundle() : settings.ca_bundle;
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
