#include "net_test_support.hpp"  // first: brings Boost.Asio in the order it needs

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "net/proxy_choice.hpp"
#include "net/replies.hpp"

using namespace kestro;
using namespace kestro::net;
using namespace kestro::net::testing;
using kestro::testing::ScopedEnv;
using kestro::testing::TempFolder;

namespace {

// The variables libcurl and we read, all unset for the life of the object.
struct NoProxyVariables {
  ScopedEnv a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt}, c{"https_proxy", std::nullopt},
      d{"HTTPS_PROXY", std::nullopt}, e{"all_proxy", std::nullopt}, f{"ALL_PROXY", std::nullopt},
      g{"no_proxy", std::nullopt}, h{"NO_PROXY", std::nullopt};
};

// A proxy that answers one request with "via proxy" (or the given answer)
// and keeps its request line.
class OneAnswerProxy {
 public:
  explicit OneAnswerProxy(
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy")
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(peer, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      request_line_ = head.substr(0, head.find("\r\n"));
      (void)!::write(peer, answer_.data(), answer_.size());
      ::close(peer);
    });
  }
  ~OneAnswerProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // After the one answer.
  std::string request_line() {
    if (thread_.joinable()) thread_.join();
    return request_line_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_line_;
  const std::string answer_;
};

}  // namespace

TEST(ProxyChoice, LoopbackIsEveryFormOfThisMachine) {
  for (const char* host : {"localhost", "LOCALHOST", "localhost.", "app.localhost", "127.0.0.1", "127.8.9.10", "::1",
                           "[::1]", "0:0:0:0:0:0:0:1", "[::ffff:127.0.0.1]", "::ffff:7f00:1"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"128.0.0.1", "10.0.0.1", "::2", "::ffff:10.0.0.1", "::127.0.0.1", "localhost.example.com",
                           "example.com", ""})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

// The environment's variables as libcurl reads them, with loopback always
// direct whatever they say.
TEST(ProxyChoice, TheEnvironmentsVariables) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* proxy;
  } cases[] = {
      {"http_proxy for http", {{"http_proxy", "http://p:8080"}}, "http://maker.test/a", "http://p:8080"},
      {"http_proxy not for https", {{"http_proxy", "http://p:8080"}}, "https://maker.test/a", ""},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "http://p:3128"}}, "https://maker.test/a", "http://p:3128"},
      {"all_proxy for both, SOCKS as written", {{"all_proxy", "socks5://127.0.0.1:7890"}}, "https://maker.test/",
       "socks5://127.0.0.1:7890"},
      {"ALL_PROXY", {{"ALL_PROXY", "socks5h://127.0.0.1:7890"}}, "http://maker.test/", "socks5h://127.0.0.1:7890"},
      {"the scheme's own wins over all_proxy", {{"all_proxy", "socks5://s:1"}, {"https_proxy", "http://h:2"}},
       "https://maker.test/", "http://h:2"},
      {"credentials stay in the URL", {{"http_proxy", "http://user:p%40ss@p:8080"}}, "http://maker.test/",
       "http://user:p%40ss@p:8080"},
      {"a proxy without a scheme", {{"http_proxy", "p:8080"}}, "http://maker.test/", "p:8080"},
      {"loopback by address", {{"http_proxy", "http://p:8080"}}, "http://127.0.0.1:18925/api", ""},
      {"loopback by name", {{"all_proxy", "socks5://p:1"}}, "http://localhost:19000/status", ""},
      {"loopback IPv6", {{"all_proxy", "socks5://p:1"}}, "http://[::1]:19000/status", ""},
      {"no_proxy names a domain", {{"http_proxy", "http://p:8080"}, {"no_proxy", "example.com"}},
       "http://cdn.example.com/", ""},
      {"no_proxy with a leading dot", {{"http_proxy", "http://p:8080"}, {"NO_PROXY", ".example.com"}},
       "http://example.com/", ""},
      {"no_proxy elsewhere", {{"http_proxy", "http://p:8080"}, {"no_proxy", "example.com"}}, "http://maker.test/",
       "http://p:8080"},
      {"no_proxy range", {{"http_proxy", "http://p:8080"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {"no_proxy star", {{"http_proxy", "http://p:8080"}, {"no_proxy", "*"}}, "http://maker.test/", ""},
  };
  for (const auto& c : cases) {
    NoProxyVariables clean;
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(name, value));
    EXPECT_TRUE(decided_at_once(c.url)) << c.name;
    EXPECT_EQ(proxy_for(c.url), c.proxy) << c.name;
  }
  NoProxyVariables clean;
  EXPECT_FALSE(environment_proxies().has_value());
  EXPECT_FALSE(decided_at_once("http://maker.test/")) << "the desktop decides";
  EXPECT_TRUE(decided_at_once("http://127.0.0.1:18925/")) << "loopback needs nobody";
}

// GIO's resolver outside GNOME reads the same variables with no exception
// for this machine: the application's environment gives it one.
TEST(ProxyChoice, TheEnvironmentKeepsLoopbackDirectForEveryReader) {
  auto value = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : "(unset)"); };
  {
    NoProxyVariables clean;
    exempt_loopback_from_proxy_variables();
    EXPECT_EQ(value("no_proxy"), "(unset)") << "no proxy, nothing to add";
  }
  {
    NoProxyVariables clean;
    ScopedEnv http("http_proxy", "http://p:8080");
    exempt_loopback_from_proxy_variables();
    EXPECT_EQ(value("no_proxy"), "localhost,127.0.0.1,127.0.0.0/8,::1");
    EXPECT_EQ(value("NO_PROXY"), "localhost,127.0.0.1,127.0.0.0/8,::1");
  }
  NoProxyVariables clean;
  ScopedEnv all("ALL_PROXY", "socks5://p:1");
  ScopedEnv user("NO_PROXY", "intranet.lan");
  exempt_loopback_from_proxy_variables();
  EXPECT_EQ(value("no_proxy"), "localhost,127.0.0.1,127.0.0.0/8,::1,intranet.lan");
  EXPECT_EQ(proxy_for("http://wiki.intranet.lan/"), "") << "the user's exceptions still count";
  EXPECT_EQ(proxy_for("http://maker.test/"), "socks5://p:1");
}

TEST(ProxyChoice, TextsAndCredentials) {
  EXPECT_EQ(proxy_display("http://user:secret@proxy.lan:3128"), "proxy.lan:3128");
  EXPECT_EQ(proxy_display("socks5h://u:p@127.0.0.1:7890"), "127.0.0.1:7890");
  EXPECT_EQ(glib_proxy_uri("socks5h://127.0.0.1:7890"), "socks5://127.0.0.1:7890");
  EXPECT_EQ(glib_proxy_uri("127.0.0.1:8080"), "http://127.0.0.1:8080");
  NoProxyVariables clean;
  ScopedEnv http("http_proxy", "http://user:p%40ss@127.0.0.1:8080");
  auto found = environment_proxy_credentials("127.0.0.1", 8080);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, "user");
  EXPECT_EQ(found->password, "p@ss");
  EXPECT_FALSE(environment_proxy_credentials("127.0.0.1", 8081));
}

// GNOME's settings, as GLib's default resolver reads them. The resolver is
// picked once per process: the check runs in a process of its own.
TEST(ProxyChoice, TheDesktopsProxyWhenTheEnvironmentHasNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder config;
  kestro::testing::write_bytes(config.path() / "glib-2.0/settings/keyfile",
                               "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
                               "[system/proxy/http]\nhost='127.0.0.1'\nport=7890\n");
  const std::string folder = config.path().string();
  EXPECT_EXIT(
      {
        ::unsetenv("http_proxy");
        ::unsetenv("https_proxy");
        ::unsetenv("HTTPS_PROXY");
        ::unsetenv("all_proxy");
        ::unsetenv("ALL_PROXY");
        ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        const bool remote = proxy_for("http://maker.test/kestro/a.zip") == "http://127.0.0.1:7890";
        const bool secure = proxy_for("https://maker.test/") == "http://127.0.0.1:7890";
        // GNOME's list of exceptions is empty: loopback is direct all the same.
        const bool local = proxy_for("http://127.0.0.1:18925/") == "" && proxy_for("http://localhost:19000/") == "";
        std::exit(remote && secure && local ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The client goes where the decision says, and a proxy it cannot reach is
// named in the error.
TEST(ProxyChoice, TheClientFollowsTheDecision) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  NoProxyVariables clean;
  {
    OneAnswerProxy proxy;
    ScopedEnv http("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    HttpRequest request;
    request.url = "http://maker.test/kestro/skills/a.zip";
    auto answer = run(runtime, client.fetch(request));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, "via proxy");
    EXPECT_EQ(proxy.request_line(), "GET http://maker.test/kestro/skills/a.zip HTTP/1.1");
  }
  {
    Router router;
    router.add(http::verb::get, "/", [](Request) -> asio::awaitable<Response> { co_return text_reply(http::status::ok, "direct"); });
    TestServer server(runtime, std::move(router));
    ScopedEnv http("http_proxy", "http://127.0.0.1:" + std::to_string(kestro::testing::unused_port()));
    HttpRequest request;
    request.url = server.url("/");
    auto answer = run(runtime, client.fetch(request));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, "direct") << "loopback never goes to the proxy";
  }
  const auto port = kestro::testing::unused_port();
  ScopedEnv all("all_proxy", "socks5h://someone:secret@127.0.0.1:" + std::to_string(port));
  HttpRequest request;
  request.url = "https://maker.test/";
  request.connect_timeout = std::chrono::seconds(5);
  auto answer = run(runtime, client.fetch(request));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpErrorKind::connect) << answer.error().text;
  EXPECT_NE(answer.error().text.find("(through the proxy 127.0.0.1:" + std::to_string(port) + ")"), std::string::npos)
      << answer.error().text;
  EXPECT_EQ(answer.error().text.find("secret"), std::string::npos) << answer.error().text;
}

// A remote host's redirect to this machine is not followed: through the
// proxy it would ask the proxy for the proxy's own loopback.
TEST(ProxyChoice, ARemoteRedirectToLoopbackIsRefused) {
  util::Runtime runtime(2, 4);
  HttpClient client(runtime);
  NoProxyVariables clean;
  Router router;
  router.add(http::verb::get, "/", [](Request) -> asio::awaitable<Response> { co_return text_reply(http::status::ok, "local"); });
  TestServer server(runtime, std::move(router));
  OneAnswerProxy proxy("HTTP/1.1 302 Found\r\nLocation: " + server.url("/") +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ScopedEnv http("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  HttpRequest request;
  request.url = "http://maker.test/kestro/a.zip";
  request.total_timeout = std::chrono::seconds(10);
  auto answer = run(runtime, client.fetch(request));
  ASSERT_FALSE(answer) << answer->body;
  EXPECT_EQ(answer.error().kind, HttpErrorKind::redirect_refused) << answer.error().text;
  EXPECT_EQ(proxy.request_line(), "GET http://maker.test/kestro/a.zip HTTP/1.1");
}
