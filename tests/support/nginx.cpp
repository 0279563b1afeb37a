/*
 * Runs a real nginx as a child process so that tests can fetch releases over HTTP or HTTPS. The
 * constructor writes a configuration into a private prefix folder, spawns nginx on a port that was
 * just free, and returns only once that port accepts a connection. Everything the tests learn
 * about traffic comes from two log files in the prefix folder, read afresh at each call. The
 * destructor ends the child, so the server lives exactly as long as its object. A suite can hold
 * one such server together with the folder it serves.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

extern char** environ;

namespace velkin::testing {
namespace {

// A refused connect on loopback fails at once, so the constructor can poll with this until nginx
// listens.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string nginx_binary() { return std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx"; }

}  // namespace

std::uint64_t sent_bytes(const std::vector<std::string>& sent_lines, std::string_view part) {
  std::uint64_t bytes = 0;
  for (const auto& line : sent_lines) {
    if (line.find(part) != std::string::npos) bytes += std::stoull(line.substr(0, line.find(' ')));
  }
  return bytes;
}

// With root /tmp/r, a request for /my-test/deploy/v1/a.zip is answered from
// /tmp/r/my-test/v1/a.zip. The pattern needs a folder before "/deploy/", so /deploy/v1/a.zip still
// falls to the server's own location.
std::string site_per_folder_config(const std::filesystem::path& root) {
  return "    location ~ ^/([\\w-]+)/deploy/(.*)$ { alias " + root.string() + "/$1/$2; }\n";
}

const std::filesystem::path& SharedNginx::releases() {
  if (!releases_) releases_ = std::make_unique<TempFolder>();
  return releases_->path();
}

// Without nginx this leaves server_ null; check running() before using -> or *.
void SharedNginx::start(NginxOptions options) {
  if (NginxServer::available()) server_ = std::make_unique<NginxServer>(std::move(options));
}

// The server goes first: its destructor waits for nginx to end, so nothing is still serving the
// folder when that is removed.
void SharedNginx::stop() {
  server_.reset();
  releases_.reset();
}

bool NginxServer::available() { return std::filesystem::exists("/usr/sbin/nginx") || have_program("nginx"); }

NginxServer::NginxServer(NginxOptions options) : options_(std::move(options)) {
  const auto prefix = prefix_.path();
  const bool tls = !options_.certificate.empty();
  std::string release = std::filesystem::absolute(options_.release).string();
  // nginx puts the rest of the URL straight after the alias text: /deploy/v1/a.zip with alias
  // /tmp/rel would become /tmp/relv1/a.zip without this slash.
  if (!release.ends_with('/')) release += '/';
  // The port is only known to have been free a moment ago, so another process can take it before
  // nginx binds. Each attempt picks a new port and writes the configuration again; pid_ stays -1
  // until an attempt succeeds, which is also what ends the loop.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_loopback_port();
    std::ostringstream conf;
    // Without daemon and master process, the spawned pid is the very process that serves, so the
    // signals and waits on it reach the server itself.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (prefix / "nginx.pid").string() << ";\n"
         << "error_log " << (prefix / "error.log").string() << " warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  types { application/zip zip; text/plain txt; }\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format velkin '$request $status $http_range';\n"
         << "  access_log " << (prefix / "access.log").string() << " velkin;\n"
         << "  log_format velkin_sent '$body_bytes_sent $request $status $http_range';\n"
         << "  access_log " << (prefix / "sent.log").string() << " velkin_sent;\n"
         << "  client_body_temp_path " << (prefix / "body").string() << ";\n"
         << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
         << "  sendfile on;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << (tls ? " ssl" : "") << ";\n"
         << "    server_name localhost;\n";
    if (tls) {
      conf << "    ssl_certificate " << std::filesystem::absolute(options_.certificate).string() << ";\n"
           << "    ssl_certificate_key " << std::filesystem::absolute(options_.key).string() << ";\n";
    }
    conf << "    location /deploy/ { alias " << release << "; }\n"
         << options_.extra_server_config << "\n"
         << "  }\n}\n";
    std::ofstream(prefix / "nginx.conf") << conf.str();

    const std::string binary = nginx_binary();
    const std::string prefix_text = prefix.string() + "/";
    const std::string conf_path = (prefix / "nginx.conf").string();
    const std::string error_log = (prefix / "error.log").string();
    // The -e option covers messages that nginx writes before it has read error_log from the
    // configuration.
    std::vector<std::string> argv{binary, "-p", prefix_text, "-c", conf_path, "-e", error_log};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("nginx could not be started");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts_connections(port_)) {
        pid_ = pid;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited: port taken, try another
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("nginx did not start; see " + (prefix / "error.log").string());
}

// Waiting for the child here, before the members are destroyed, means nginx no longer uses the
// prefix folder when prefix_ goes.
NginxServer::~NginxServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string NginxServer::base_url() const {
  return (options_.certificate.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> NginxServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(prefix_.path() / "access.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> NginxServer::sent() const {
  std::vector<std::string> lines;
  std::ifstream in(prefix_.path() / "sent.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls up to 500 times, 10 ms apart. Running out of time is no error: the list is then shorter
// than `count`, so the caller has to check its size.
std::vector<std::string> NginxServer::requests(std::size_t count) const {
  auto lines = requests();
  for (int wait = 0; wait < 500 && lines.size() < count; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = requests();
  }
  return lines;
}

}  // namespace velkin::testing
