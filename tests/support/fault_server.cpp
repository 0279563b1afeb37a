/*
 * Answers HTTP requests on loopback with stored bodies and the faults a test asked for. One thread
 * accepts connections and gives each its own thread, which reads request heads, records them and
 * answers in turn until the connection must close. Resources, scripts, recorded requests and open
 * sockets are shared under mutex_, which is not held while waiting or sending. A byte in the stop
 * pipe ends the waits, and the destructor then joins the threads. For a given path serve() has to
 * come before script() and script_range(), because it replaces the whole resource, scripts
 * included.
 */
#include "support/fault_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <stdexcept>

namespace velkin::testing {
namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return result;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a write to a
    // closed connection return an error, where SIGPIPE would by default end the test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// "bytes=first-last" or "bytes=first-"; anything else is treated as no range.
std::optional<std::pair<std::size_t, std::optional<std::size_t>>> parse_range(std::string_view value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  // A suffix range such as "bytes=-500" has its dash first and counts as no range.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::size_t first = 0;
  if (std::from_chars(value.data(), value.data() + dash, first).ptr != value.data() + dash) return std::nullopt;
  const auto rest = value.substr(dash + 1);
  if (rest.empty()) return std::pair{first, std::optional<std::size_t>{}};
  std::size_t last = 0;
  const char* rest_end = rest.data() + rest.size();
  // The number must reach the end of the text: "bytes=0-9,20-29" stops at the comma and is
  // refused, so a list of ranges also counts as none.
  if (std::from_chars(rest.data(), rest_end, last).ptr != rest_end) return std::nullopt;
  return std::pair{first, std::optional<std::size_t>{last}};
}

std::optional<ReceivedRequest> parse_request(std::string_view head, int connection) {
  ReceivedRequest request;
  request.head = std::string(head) + "\r\n\r\n";
  request.connection = connection;
  auto end = head.find("\r\n");
  request.line = std::string(head.substr(0, end));
  const auto first_space = request.line.find(' ');
  const auto second_space = request.line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
  request.target = request.line.substr(first_space + 1, second_space - first_space - 1);
  // The head comes without its closing blank line, so the last header has no "\r\n" after it and
  // end becomes npos there, which finishes the loop. "Range: bytes=0-9" is stored as "range" with
  // the value "bytes=0-9"; when a name is repeated, the later value wins.
  while (end != std::string_view::npos) {
    const auto start = end + 2;
    end = head.find("\r\n", start);
    const auto line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers[lower(line.substr(0, colon))] = std::string(trim(line.substr(colon + 1)));
  }
  return request;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(const std::string& lower_case_name) const {
  const auto found = headers.find(lower_case_name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

FaultServer::FaultServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one; getsockname then writes it back into
  // address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the fault server could not listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The byte in the pipe is never read, so it stays visible to every thread that
// polls. Joining the acceptor first means connection_threads_ can no longer grow while it is
// walked. The lock is released before the connection threads are joined, because each of them
// needs it to take its socket off the list.
FaultServer::~FaultServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  {
    // Wake connections that are blocked sending to a client that stopped reading.
    std::lock_guard lock(mutex_);
    for (const int fd : open_connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : connection_threads_) thread.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string FaultServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FaultServer::serve(const std::string& path, std::string body, Reply reply) {
  std::lock_guard lock(mutex_);
  // An answer already under way holds its own reference to the old body, so replacing the resource
  // does not disturb it.
  resources_[path] = Resource{std::make_shared<const std::string>(std::move(body)), std::move(reply), {}, {}};
}

void FaultServer::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  // A path not served yet gets an entry without a body here, and answer() gives 404 for it without
  // using up the script.
  auto& queue = resources_[path].script;
  queue.insert(queue.end(), replies.begin(), replies.end());
}

void FaultServer::script_range(const std::string& path, std::size_t first_byte, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = resources_[path].range_scripts[first_byte];
  queue.insert(queue.end(), replies.begin(), replies.end());
}

std::vector<ReceivedRequest> FaultServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FaultServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::uint64_t asked_bytes(const std::vector<ReceivedRequest>& requests, std::string_view target, std::uint64_t size) {
  std::uint64_t bytes = 0;
  for (const auto& request : requests) {
    if (request.target != target) continue;
    const auto range = parse_range(request.header("range").value_or(""));
    if (!range) {
      bytes += size;
    } else if (range->first < size) {
      // The end is clamped to the resource: "bytes=90-199" of 100 bytes counts 99 - 90 + 1 = 10. A
      // range that starts at or past the end adds nothing.
      bytes += std::min<std::uint64_t>(range->second.value_or(size - 1), size - 1) - range->first + 1;
    }
  }
  return bytes;
}

void FaultServer::hang_up(int count) {
  std::lock_guard lock(mutex_);
  hang_ups_ = count;
}

bool FaultServer::wait_readable(int fd, int timeout_ms) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // The stop pipe is checked before fd, so a stopping server takes up no further request even if
    // one is ready. A closed peer also makes fd readable, and the recv that follows reports it.
    if (ready <= 0 || fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

void FaultServer::accept_loop() {
  int connections = 0;
  while (wait_readable(listener_, -1)) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Connections that are hung up are counted too: after hang_up(1) the first connection to be
    // served has number 2.
    ++connections;
    if (hang_ups_ > 0) {
      --hang_ups_;
      ::close(fd);
      continue;
    }
    // Listed before its thread starts and under the same lock, so the destructor finds every
    // socket whose thread may still be sending.
    open_connections_.push_back(fd);
    connection_threads_.emplace_back([this, fd, number = connections] { serve_connection(fd, number); });
  }
}

void FaultServer::serve_connection(int fd, int connection) {
  std::string buffer;
  char chunk[4096];
  for (bool open = true; open;) {
    // The buffer outlives one request. Bytes that arrived behind a head stay in it, so a following
    // request may be complete already and needs no recv.
    auto end = buffer.find("\r\n\r\n");
    while (end == std::string::npos) {
      if (!wait_readable(fd, -1)) break;
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      buffer.append(chunk, static_cast<size_t>(got));
      end = buffer.find("\r\n\r\n");
    }
    if (end == std::string::npos) break;
    const auto request = parse_request(std::string_view(buffer).substr(0, end), connection);
    buffer.erase(0, end + 4);
    if (!request) break;
    {
      // Recorded before the answer goes out, so a client that has its answer can count on finding
      // its request in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    open = answer(fd, *request);
  }
  {
    // The socket leaves the list before it is closed. In the other order its number could be
    // reused, and the destructor might shut down a different descriptor.
    std::lock_guard lock(mutex_);
    std::erase(open_connections_, fd);
  }
  ::close(fd);
}

bool FaultServer::answer(int fd, const ReceivedRequest& request) {
  std::shared_ptr<const std::string> body;
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    const auto found = resources_.find(request.target);
    if (found == resources_.end() || !found->second.body) {
      // A nonzero status also keeps the code below away from body, which is null in this case.
      reply.status = 404;
    } else {
      body = found->second.body;
      auto& script = found->second.script;
      const auto asked = parse_range(request.header("range").value_or(""));
      // Looked up by the start the client asked for, before shift_start is applied. An exhausted
      // range script falls through to the path's general script, and that one to the usual reply.
      const auto range_script = asked ? found->second.range_scripts.find(asked->first) : found->second.range_scripts.end();
      if (range_script != found->second.range_scripts.end() && !range_script->second.empty()) {
        reply = range_script->second.front();
        range_script->second.erase(range_script->second.begin());
      } else if (script.empty()) {
        reply = found->second.reply;
      } else {
        reply = script.front();
        script.erase(script.begin());
      }
    }
  }

  // The reply was copied under the lock, so this wait holds up no other connection. It ends early
  // when the client closes, sends more or the server stops.
  if (reply.delay.count() > 0) wait_readable(fd, static_cast<int>(reply.delay.count()));
  int status = reply.status;
  std::string headers;
  std::string_view content;
  std::string status_text;
  if (status == 0) {
    const std::size_t size = body->size();
    auto range = reply.honour_range ? parse_range(request.header("range").value_or("")) : std::nullopt;
    const std::string total =
        !reply.state_total ? "*" : std::to_string(reply.stated_total.value_or(size));
    // The shift moves only the start. With 100 bytes, "bytes=10-19" and a shift of 5, the answer
    // is "bytes 15-19/100" with 5 bytes of content.
    if (range) range->first += reply.shift_start;
    if (!range) {
      status = 200;
      content = *body;
    } else if (range->first >= size) {
      status = 416;
      headers += "Content-Range: bytes */" + total + "\r\n";
    } else {
      // An open range runs to the last byte: "bytes=4-" of 10 bytes gives last = 9 and 6 bytes of
      // content.
      const std::size_t last = std::min(range->second.value_or(size - 1), size - 1);
      status = 206;
      content = std::string_view(*body).substr(range->first, last - range->first + 1);
      headers += "Content-Range: bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/" + total +
                 "\r\n";
    }
  } else {
    status_text = "status " + std::to_string(status) + "\n";
    content = status_text;
    if (!reply.location.empty()) headers += "Location: " + reply.location + "\r\n";
  }

  // Without a stated total the body is delimited by the end of the connection.
  const bool delimited = reply.state_total || reply.status != 0;
  // Content-Length states the full content even when drop_after will cut it, which is how the
  // client can tell that the body came short.
  if (delimited) headers += "Content-Length: " + std::to_string(content.size()) + "\r\n";
  if (!delimited) headers += "Connection: close\r\n";
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                           "\r\nContent-Type: application/octet-stream\r\n" + headers + "\r\n";
  if (!send_all(fd, head)) return false;
  if (reply.drop_after) {
    send_all(fd, content.substr(0, std::min(*reply.drop_after, content.size())));
    if (reply.stall.count() > 0) wait_readable(fd, static_cast<int>(reply.stall.count()));
    return false;
  }
  // A body without a stated length ends only when the connection closes, so false is returned even
  // after a complete send.
  return send_all(fd, content) && delimited;
}

}  // namespace velkin::testing
