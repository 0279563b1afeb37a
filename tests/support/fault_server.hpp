#pragma once
// A small HTTP/1.1 server on a loopback port, run on threads of the test process, that serves given bytes
// and misbehaves on request: it ignores ranges, hides the total, drops connections, stalls, redirects and
// answers error statuses. It records every request it receives and the connection it came on.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkin::testing {

// How the server answers one request for a path.
struct Reply {
  int status = 0;                  // 0: serve the resource; otherwise this status with a short text body
  std::string location{};          // sent with `status` as "Location" (redirects)
  bool honour_range = true;        // false: 200 with the whole resource, whatever "Range" asks
  bool state_total = true;         // false: "bytes a-b/*", no Content-Length, the body ends when the connection closes
  std::optional<std::size_t> drop_after{};  // close the connection after this many body bytes
  std::chrono::milliseconds stall{0};     // before that close, wait this long (or until the client goes)
  std::chrono::milliseconds delay{0};     // wait this long before answering at all, as a long round trip would
  std::size_t shift_start = 0;            // answer a range from this many bytes further on, and say so
  std::optional<std::size_t> stated_total{};  // state this total in Content-Range instead of the real one
};

struct ReceivedRequest {
  std::string head;                            // the request's head as it came, to its blank line
  std::string line;                            // "GET /path HTTP/1.1"
  std::string target;                          // "/path"
  std::map<std::string, std::string> headers;  // names in lower case
  int connection = 0;                          // 1 for the first connection accepted, then 2, ...

  // The header's value, or nullopt when the request did not carry it.
  std::optional<std::string> header(const std::string& lower_case_name) const;
};

class FaultServer {
 public:
  FaultServer();  // listening at once on a free port of 127.0.0.1
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path) const;

  // Serves `body` at `path`; each request gets `reply` unless a scripted reply is waiting. Clears the script.
  void serve(const std::string& path, std::string body, Reply reply = {});
  // The next requests for `path` get these replies in order, then the path's usual one.
  void script(const std::string& path, std::vector<Reply> replies);
  // The next requests for `path` whose range starts at `first_byte` get these replies in order, before any
  // other script: with several ranges in flight at once, the order of requests is not known in advance.
  void script_range(const std::string& path, std::size_t first_byte, std::vector<Reply> replies);

  std::vector<ReceivedRequest> requests() const;
  void clear_requests();
  // The next `count` connections are closed as soon as they are accepted, as a server closes connections
  // that wait too long for a request.
  void hang_up(int count);

 private:
  struct Resource {
    std::shared_ptr<const std::string> body;  // shared, so that answering never copies a large body
    Reply reply;
    std::vector<Reply> script;
    std::map<std::size_t, std::vector<Reply>> range_scripts;
  };

  void accept_loop();
  void serve_connection(int fd, int connection);
  // Answers one request; false when the connection must close afterwards.
  bool answer(int fd, const ReceivedRequest& request);
  // Waits until `fd` is readable, the time runs out or the server stops; false unless readable.
  bool wait_readable(int fd, int timeout_ms) const;

  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Resource> resources_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> open_connections_;
  int hang_ups_ = 0;
  std::vector<std::thread> connection_threads_;
  std::thread acceptor_;
};

// The body bytes that the requests for `target` asked for of a resource of `size` bytes: their ranges, or
// the whole resource for a request without one; what the server sends a client that stays to the end.
std::uint64_t asked_bytes(const std::vector<ReceivedRequest>& requests, std::string_view target, std::uint64_t size);

}  // namespace velkin::testing
