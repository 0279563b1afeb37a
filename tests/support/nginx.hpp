#pragma once
// nginx serving a release folder as "/deploy" on a free loopback port, for end-to-end tests.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_folder.hpp"

namespace velkin::testing {

struct NginxOptions {
  std::filesystem::path release;       // served as /deploy/
  std::string extra_server_config;     // more directives inside the server block (redirects, ...)
  std::filesystem::path certificate;   // with a key: serve HTTPS instead of HTTP
  std::filesystem::path key;
};

// The bytes that lines of NginxServer::sent() count, of the lines that contain `part` ("/content.zip ").
std::uint64_t sent_bytes(const std::vector<std::string>& sent_lines, std::string_view part = {});

class NginxServer {
 public:
  explicit NginxServer(NginxOptions options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https), without a trailing slash: the base URL of the release.
  std::string base_url() const;
  // Request lines ("GET /deploy/... HTTP/1.1") seen so far, with status and range: "<request> <status> <range>".
  std::vector<std::string> requests() const;
  // The same once the log holds at least `count` lines, or after 5 s: nginx logs a request as it finishes
  // it, which can be a moment after the client has read the last byte.
  std::vector<std::string> requests(std::size_t count) const;
  // The same requests with the body bytes nginx sent for each first: "<bytes> <request> <status> <range>"
  // (a request cut off by the client counts what went out before; a killed client may not have read all of it).
  std::vector<std::string> sent() const;

  static bool available();

 private:
  NginxOptions options_;
  TempFolder prefix_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Directives that serve each folder below `root` as a site of its own, <base>/<folder>/deploy/... being
// root/<folder>/..., so that each test of a suite publishes its releases on the one server.
std::string site_per_folder_config(const std::filesystem::path& root);

// nginx and a folder of releases shared by the tests of one suite: start() in SetUpTestSuite (nothing
// where nginx is missing, and the tests skip), stop() in TearDownTestSuite.
class SharedNginx {
 public:
  // The suite's releases folder, made at the first call; the suite may publish into it before start().
  const std::filesystem::path& releases();
  void start(NginxOptions options);
  void stop();  // the server and the releases folder go
  bool running() const { return server_ != nullptr; }
  NginxServer* operator->() const { return server_.get(); }
  NginxServer& operator*() const { return *server_; }

 private:
  std::unique_ptr<TempFolder> releases_;
  std::unique_ptr<NginxServer> server_;
};

}  // namespace velkin::testing
