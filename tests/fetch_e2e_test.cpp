// Downloads from nginx: ranges against a real server, redirect chains, and HTTPS with a certificate
// of a test authority.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <tuple>

#include "support/fault_server.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_folder.hpp"
#include "update/fetch.hpp"
#include "update/http_transport.hpp"
#include "update/range_fetch.hpp"

namespace velkin {
namespace {

using testing::NginxOptions;
using testing::NginxServer;
using testing::TempFolder;

constexpr std::size_t MiB = 1024 * 1024;

std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Pauses are recorded, not slept, so that refused fetches end quickly.
struct QuietSettings {
  std::vector<std::chrono::milliseconds> pauses;
  std::string errors;
  FetchSettings settings() {
    FetchSettings settings;
    settings.pause = [this](std::chrono::milliseconds time) { pauses.push_back(time); };
    settings.write_error = [this](std::string_view text) { errors += text; };
    return settings;
  }
};

// "location = /<prefix>1 { return 302 /<prefix>2; }" ... with the last one pointing at `target`.
std::string redirect_chain(const std::string& prefix, int length, const std::string& target) {
  std::string config;
  for (int i = 1; i <= length; ++i) {
    const std::string next = i == length ? target : "/" + prefix + std::to_string(i + 1);
    config += "    location = /" + prefix + std::to_string(i) + " { return 302 " + next + "; }\n";
  }
  return config;
}

class NginxFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!NginxServer::available()) return;
    release_ = new TempFolder();
    package_ = new std::string(random_bytes(10 * MiB));
    testing::write_test_file(*release_ / "version-1/content.zip", *package_);
    testing::write_test_file(*release_ / "LinuxPlayer64/manifest.txt", "version-1\ncontent content 10485760 -\n");
    NginxOptions options;
    options.release = release_->path();
    options.extra_server_config = "    absolute_redirect off;\n" +
                                  redirect_chain("five", 5, "/deploy/LinuxPlayer64/manifest.txt") +
                                  redirect_chain("six", 6, "/deploy/LinuxPlayer64/manifest.txt");
    server_ = new NginxServer(std::move(options));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete release_;
    delete package_;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "nginx is not installed";
  }

  static TempFolder* release_;
  static std::string* package_;
  static NginxServer* server_;
};

TempFolder* NginxFetch::release_ = nullptr;
std::string* NginxFetch::package_ = nullptr;
NginxServer* NginxFetch::server_ = nullptr;

TEST_F(NginxFetch, APackageComesInThreeRanges) {
  const auto before = server_->requests().size();
  const auto bytes = fetch_package(server_->base_url(), "version-1", "content");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text;
  EXPECT_TRUE(as_text(*bytes) == *package_);
  const auto log = server_->requests(before + 3);
  std::vector<std::string> lines(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
  // The first range states the total; the other two are then in flight at once and logged as they end.
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "GET /deploy/version-1/content.zip HTTP/1.1 206 bytes=0-4194303",
                       "GET /deploy/version-1/content.zip HTTP/1.1 206 bytes=4194304-8388607",
                       "GET /deploy/version-1/content.zip HTTP/1.1 206 bytes=8388608-12582911",
                   }));
}

TEST_F(NginxFetch, FiveRedirectsAreFollowedSixAreNot) {
  QuietSettings quiet;
  const auto five = fetch(server_->base_url() + "/five1", quiet.settings());
  ASSERT_TRUE(five.has_value()) << five.error().text;
  EXPECT_EQ(as_text(*five), "version-1\ncontent content 10485760 -\n");
  EXPECT_TRUE(quiet.pauses.empty());

  const std::string six_url = server_->base_url() + "/six1";
  const auto six = fetch(six_url, quiet.settings());
  ASSERT_FALSE(six.has_value());
  EXPECT_TRUE(six.error().text.starts_with(six_url + ": ")) << six.error().text;
  EXPECT_NE(six.error().text.find("redirects"), std::string::npos) << six.error().text;
  EXPECT_EQ(quiet.pauses.size(), 7u);
}

// Sets an environment variable for the life of the value and restores it afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() { old_ ? (void)::setenv(name_, old_->c_str(), 1) : (void)::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// nginx with a certificate for 127.0.0.1 issued by a test authority made for this suite.
class HttpsFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!NginxServer::available() || !testing::have_program("openssl")) return;
    folder_ = new TempFolder();
    const auto& dir = folder_->path();
    testing::write_test_file(dir / "release/LinuxServer64/manifest.txt", "version-2\n");
    testing::write_test_file(dir / "server.ext",
                             "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    const std::vector<std::vector<std::string>> commands{
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir / "ca.key", "-out", dir / "ca.pem", "-days", "2", "-subj", "/CN=Velkin Test Authority", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir / "server.key", "-out", dir / "server.csr", "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
         "-set_serial", "1", "-days", "2", "-extfile", dir / "server.ext", "-out", dir / "server.pem"},
    };
    for (const auto& command : commands) {
      const auto result = testing::run_process(command);
      if (result.status != 0) {
        setup_failure_ = new std::string(command[1] + " failed: " + result.err);
        return;
      }
    }
    authority_ = new std::string(testing::read_test_file(dir / "ca.pem"));
    // A plain-HTTP server that would answer in the release server's place after a downgrading redirect.
    plain_ = new testing::FaultServer();
    plain_->serve("/deploy/LinuxServer64/manifest.txt", "version-forged\n");
    NginxOptions options;
    options.extra_server_config = "    absolute_redirect off;\n    location = /to-plain { return 302 " +
                                  plain_->url("/deploy/LinuxServer64/manifest.txt") +
                                  "; }\n    location = /to-secure { return 302 /deploy/LinuxServer64/manifest.txt; }\n";
    options.release = dir / "release";
    options.certificate = dir / "server.pem";
    options.key = dir / "server.key";
    server_ = new NginxServer(std::move(options));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete plain_;
    delete authority_;
    delete setup_failure_;
    delete folder_;
  }
  void SetUp() override {
    if (setup_failure_ != nullptr) FAIL() << *setup_failure_;
    if (server_ == nullptr) GTEST_SKIP() << "nginx or openssl is not installed";
  }

  std::string manifest_url() const { return server_->base_url() + "/deploy/LinuxServer64/manifest.txt"; }

  static TempFolder* folder_;
  static std::string* authority_;
  static std::string* setup_failure_;
  static NginxServer* server_;
  static testing::FaultServer* plain_;
};

TempFolder* HttpsFetch::folder_ = nullptr;
std::string* HttpsFetch::authority_ = nullptr;
std::string* HttpsFetch::setup_failure_ = nullptr;
NginxServer* HttpsFetch::server_ = nullptr;
testing::FaultServer* HttpsFetch::plain_ = nullptr;

// One test, so that the suite starts nginx once.
TEST_F(HttpsFetch, OnlyTrustedCertificatesThatNameTheHostAreAccepted) {
  const auto refused_by_the_built_in_roots = [&] {
    // Were the system's store or OpenSSL's defaults consulted, these would make the test authority trusted.
    const std::string authority_file = folder_->path() / "ca.pem";
    ScopedVariable cert_file("SSL_CERT_FILE", authority_file);
    ScopedVariable cert_dir("SSL_CERT_DIR", folder_->path());
    ScopedVariable curl_bundle("CURL_CA_BUNDLE", authority_file);
    QuietSettings quiet;
    const auto result = fetch(manifest_url(), quiet.settings());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().text.starts_with(manifest_url() + ": ")) << result.error().text;
    EXPECT_NE(result.error().text.find("certificate"), std::string::npos) << result.error().text;
    EXPECT_EQ(quiet.pauses.size(), 7u);
  };
  {
    SCOPED_TRACE("the built-in roots refuse an unknown authority");
    refused_by_the_built_in_roots();
  }
  QuietSettings quiet;
  auto settings = quiet.settings();
  settings.transport.ca_bundle = *authority_;
  const auto trusted_and_checked_by_name = [&] {
    {
      SCOPED_TRACE("the test authority handed in is trusted");
      const auto result = fetch(manifest_url(), settings);
      ASSERT_TRUE(result.has_value()) << result.error().text;
      EXPECT_EQ(as_text(*result), "version-2\n");
    }
    {
      SCOPED_TRACE("the certificate must name the host");
      const std::string url =
          "https://localhost:" + std::to_string(server_->port()) + "/deploy/LinuxServer64/manifest.txt";
      const auto result = fetch(url, settings);
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().text.starts_with(url + ": ")) << result.error().text;
      EXPECT_NE(result.error().text.find("certificate"), std::string::npos) << result.error().text;
    }
  };
  {
    // The first request for a bundle goes out while the bundle is being read, and its server's
    // certificate waits for the reading.
    SCOPED_TRACE("while the bundle is read");
    trusted_and_checked_by_name();
  }
  // Once read, each bundle's roots serve every connection after, and they are kept apart: trusting the one
  // handed in changes nothing for the built-in ones.
  read_roots();
  read_roots(*authority_);
  {
    SCOPED_TRACE("from the roots read once");
    trusted_and_checked_by_name();
    refused_by_the_built_in_roots();
  }
}

// Connections opened ahead check the server as every connection does: with the roots read before they
// went out, and with roots still being read when they went out, which their server's certificate waits
// for. One that fails the check is never used, and the request fails on its own connection as it would have.
TEST_F(HttpsFetch, ConnectionsOpenedAheadCheckTheServerAsEveryConnectionDoes) {
  // Not read before: a bundle of its own, and a large one, so that the connections go out while it is read.
  const std::string bundle = std::string(embedded_ca_bundle()) + "\n" + *authority_;
  const auto fetch_on = [&](const std::string& base, std::string_view roots) {
    TransportSettings transport;
    transport.ca_bundle = roots;
    auto ahead = std::make_shared<ConnectionsAhead>(base, 2, transport);
    // Until both are open, or long enough for those that fail their check to have failed: a request waits
    // for ones still opening only as long as they have been opening.
    for (int i = 0; i < 100 && ahead->idle() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QuietSettings quiet;
    auto settings = quiet.settings();
    settings.attempts = 1;
    settings.transport = transport;
    settings.transport.ahead = ahead;
    return std::pair{fetch(base + "/deploy/LinuxServer64/manifest.txt", settings), ahead};
  };
  for (const char* when : {"while the roots are read", "once they are read"}) {
    SCOPED_TRACE(when);
    const auto [result, ahead] = fetch_on(server_->base_url(), bundle);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(as_text(*result), "version-2\n");
    EXPECT_EQ(ahead->idle(), 1u) << "the request did not take one of them";
  }
  for (const auto& [what, base, roots] :
       {std::tuple{"an unknown authority", server_->base_url(), std::string()},
        std::tuple{"a certificate for another name", "https://localhost:" + std::to_string(server_->port()), bundle}}) {
    SCOPED_TRACE(what);
    const auto [result, ahead] = fetch_on(base, roots);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text.find("certificate"), std::string::npos) << result.error().text;
    EXPECT_EQ(ahead->idle(), 0u);
  }
}

// An HTTPS request follows redirects to HTTPS only; a plain-HTTP one still goes either way.
TEST_F(HttpsFetch, RedirectsFromHttpsNeverLeaveIt) {
  QuietSettings quiet;
  auto settings = quiet.settings();
  settings.transport.ca_bundle = *authority_;
  plain_->clear_requests();
  {
    SCOPED_TRACE("HTTPS to HTTPS");
    const auto result = fetch(server_->base_url() + "/to-secure", settings);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(as_text(*result), "version-2\n");
  }
  {
    SCOPED_TRACE("HTTPS to plain HTTP");
    const std::string url = server_->base_url() + "/to-plain";
    const auto result = fetch(url, settings);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateError::Kind::Fetch);
    EXPECT_TRUE(result.error().text.starts_with(url + ": ")) << result.error().text;
    EXPECT_TRUE(result.error().display().starts_with("could not fetch " + url + ": ")) << result.error().display();
    EXPECT_TRUE(plain_->requests().empty()) << "the plain server was asked";
  }
  {
    SCOPED_TRACE("plain HTTP to HTTPS, and plain HTTP to plain HTTP");
    plain_->serve("/up", "", testing::Reply{.status = 302, .location = manifest_url()});
    const auto up = fetch(plain_->url("/up"), settings);
    ASSERT_TRUE(up.has_value()) << up.error().text;
    EXPECT_EQ(as_text(*up), "version-2\n");
    plain_->serve("/across", "", testing::Reply{.status = 302, .location = "/deploy/LinuxServer64/manifest.txt"});
    const auto across = fetch(plain_->url("/across"), settings);
    ASSERT_TRUE(across.has_value()) << across.error().text;
    EXPECT_EQ(as_text(*across), "version-forged\n");
  }
}

}  // namespace
}  // namespace velkin
