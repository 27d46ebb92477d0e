/*
 * Runs the callback server's start-up task and checks the log it leaves, the tools it calls and
 * what the served port answers. The task first cleans up the port, then tries to bind it up to
 * three times, and stays in its serving phase until it is stopped. A test that takes run_task to a
 * served port waits on a ServingProbe, stops it, and then takes the future; taking the future
 * first would block. Expected logs are put together from the line builders in the order the task
 * writes them.
 */
#include "bridge/callback_server.hpp"

#include "bridge_test_support.hpp"
#include "fakes/fake_gateway.hpp"
#include "net/http_client.hpp"
#include "platform/accounts.hpp"

using namespace bridge_test;
using kestro::bridge::CallbackServerSettings;

namespace {

// A retry pause of 10 ms keeps the tests that go through three attempts short. Without a probe no
// serving hook is attached, which suits runs where no bind is expected to succeed.
CallbackServerSettings settings_for(std::uint16_t port, ServingProbe* probe = nullptr) {
  CallbackServerSettings s;
  s.port = port;
  s.retry_pause = std::chrono::milliseconds(10);
  if (probe) probe->attach(s);
  return s;
}

std::string p(std::uint16_t port) { return std::to_string(port); }

std::vector<std::string> start_lines(std::uint16_t port) {
  return {"I [DezaVavi Backend] 🚀 准备启动回调服务器，绑定地址: 127.0.0.1:" + p(port) + ", [::1]:" + p(port)};
}

// The block that one failed bind leaves. attempt counts from 1 and appears in the closing line
// alone, as in 1/3.
std::vector<std::string> bind_failure_lines(std::uint16_t port, int attempt) {
  return {"E [DezaVavi Backend] ❌ 回调服务器绑定端口 " + p(port) + " 失败: Address already in use",
          "E [DezaVavi Backend]    提示: 端口可能被其他程序占用，请检查:",
          "E [DezaVavi Backend]    1. 是否有其他 Kestro 实例正在运行",
          "E [DezaVavi Backend]    2. 在任务管理器中查找占用端口 " + p(port) + " 的进程",
          "E [DezaVavi Backend]    3. 使用 netstat -ano | findstr:" + p(port) + " 查看占用情况",
          "E [DezaVavi Backend] 启动失败 (尝试 " + std::to_string(attempt) + "/3): Address already in use"};
}

std::vector<std::string> serving_lines(std::uint16_t port) {
  return {"I [DezaVavi Backend] ✅ 回调服务器成功绑定到端口 " + p(port),
          "I [DezaVavi Backend] 🟢 DezaVavi 回调服务器正在监听 http://127.0.0.1:" + p(port),
          "I [DezaVavi Backend] 成功启动在端口 " + p(port)};
}

void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
  to.insert(to.end(), lines.begin(), lines.end());
}

// Status 0 stands for no response, so a failed exchange fails the comparison with an expected
// code.
struct Reply {
  int status = 0;
  std::string allow;
};

Reply request(const std::string& method, const std::string& url) {
  kestro::util::Runtime runtime(1, 1);
  kestro::net::HttpClient client(runtime);
  kestro::net::HttpRequest r;
  r.method = method;
  r.url = url;
  // The promise is shared because the waiting thread may wake and leave this function while the
  // coroutine is still inside set_value; the coroutine's own copy keeps it alive until then.
  auto done = std::make_shared<std::promise<Reply>>();
  auto f = done->get_future();
  boost::asio::co_spawn(
      runtime.io(),
      [](kestro::net::HttpClient& client, kestro::net::HttpRequest r,
         std::shared_ptr<std::promise<Reply>> done) -> boost::asio::awaitable<void> {
        auto response = co_await client.fetch(std::move(r));
        Reply out;
        if (response) out = {response->status, std::string(response->headers.get("Allow").value_or(""))};
        done->set_value(out);
      }(client, std::move(r), done),
      boost::asio::detached);
  return f.get();
}

TEST(CallbackServer, FreePortCleanedBoundAndServed) {
  const auto port = free_port();
  LogCapture log;
  BridgeApp app;
  ServingProbe probe;
  auto finished = app.run_task(settings_for(port, &probe));
  probe.wait_port();

  // The clean-up reports success although the netstat call checked below is the sole tool call, so
  // no process had to be ended.
  std::vector<std::string> expected{"I [DezaVavi Backend] 已清理端口 " + p(port)};
  append(expected, start_lines(port));
  append(expected, serving_lines(port));
  EXPECT_EQ(bridge_lines(log), expected);
  EXPECT_EQ(app.tools().calls(), (std::vector<std::vector<std::string>>{{"netstat", "-ano", "-p", "TCP"}}));

  const std::string base = "http://127.0.0.1:" + p(port);
  // GET on the known path gives 405 and names POST, while an unknown path gives 404. A POST with
  // an empty body reaches the route and is turned down there with 422.
  Reply get = request("GET", base + "/callback");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.allow, "POST");
  EXPECT_EQ(request("POST", base + "/other").status, 404);
  EXPECT_EQ(request("POST", base + "/callback").status, 422);
  // The IPv6 loopback serves the same route on the same port.
  if (kestro::net::probe_bind("::1", 0)) {
    // Left out where the machine cannot bind ::1, so the test also passes on hosts without IPv6.
    EXPECT_EQ(request("POST", "http://[::1]:" + p(port) + "/callback").status, 422);
  }

  probe.stop();
  finished.get();  // serving ended without an error: no further attempt
  for (const auto& line : bridge_lines(log)) {
    EXPECT_EQ(line.find("启动失败"), std::string::npos) << line;
    EXPECT_EQ(line.find("重试"), std::string::npos) << line;
  }
}

// Other machines on the network cannot reach it: every listener is on a
// loopback address.
TEST(CallbackServer, ListensOnLoopbackOnly) {
  BridgeApp app;
  ServingProbe probe;
  std::vector<kestro::net::tcp::endpoint> endpoints;
  auto settings = settings_for(0, &probe);
  // The probe's hook is copied into notify before it is replaced. The endpoints are stored before
  // notify runs, so they are filled in by the time wait_port returns on the test's thread.
  settings.on_serving = [&, notify = settings.on_serving](kestro::net::HttpServer& server) {
    endpoints = server.local_endpoints();
    notify(server);
  };
  auto finished = app.run_task(settings);
  probe.wait_port();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(endpoints.empty());
  for (const auto& e : endpoints) EXPECT_TRUE(e.address().is_loopback()) << e.address().to_string();
  probe.stop();
  finished.get();
}

TEST(CallbackServer, PortCleanUpEndsTheListenersItFinds) {
  const auto port = free_port();
  // The owner is looked up before any taskkill, with the PID and the own account as filters in one
  // query.
  const std::vector<std::string> owner_call = {
      "tasklist", "/FI", "PID eq 4242", "/FI", "USERNAME eq " + kestro::platform::own_account(), "/FO", "CSV", "/NH"};
  // netstat and processes script the tools, calls is the exact sequence expected, and line is the
  // first log line. The listener with PID 4242 exists just in the scripted text; the port itself
  // is free, so the bind that follows succeeds in each case.
  struct Case {
    const char* name;
    std::expected<kestro::platform::ToolOutput, std::string> netstat;
    std::map<std::uint32_t, kestro::testing::ScriptedProcess> processes;
    std::vector<std::vector<std::string>> calls;
    std::string line;
  } cases[] = {
      {"a former instance of ours is ended",
       kestro::platform::ToolOutput{0, "  TCP    0.0.0.0:" + p(port) + "    0.0.0.0:0    LISTENING    4242\r\n", ""},
       {},
       {{"netstat", "-ano", "-p", "TCP"}, owner_call, {"taskkill", "/F", "/PID", "4242"}},
       "I [DezaVavi Backend] 已清理端口 " + p(port)},
      {"another account's listener is left",
       kestro::platform::ToolOutput{0, "  TCP    0.0.0.0:" + p(port) + "    0.0.0.0:0    LISTENING    4242\r\n", ""},
       {{4242, {"node.exe", "ann"}}},
       {{"netstat", "-ano", "-p", "TCP"}, owner_call},
       "W [DezaVavi Backend] 端口 " + p(port) + " 未清理: 占用它的程序不属于本用户，保留运行 (PID 4242)"},
      {"the tool is missing",
       std::unexpected(std::string("No such file or directory (os error 2)")),
       {},
       {{"netstat", "-ano", "-p", "TCP"}},
       "W [DezaVavi Backend] 检查端口 " + p(port) + " 失败: 执行 netstat 失败: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    BridgeApp app;
    app.tools().netstat = c.netstat;
    app.tools().tasklist.processes = c.processes;
    ServingProbe probe;
    auto finished = app.run_task(settings_for(port, &probe));
    probe.wait_port();  // the attempts run as usual
    probe.stop();
    finished.get();
    EXPECT_EQ(app.tools().calls(), c.calls) << c.name;
    auto lines = bridge_lines(log);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.front(), c.line) << c.name;
  }
}

TEST(CallbackServer, GivesUpAfterThreeFailedBinds) {
  const auto port = free_port();
  ForeignListener foreign(port);
  LogCapture log;
  BridgeApp app;
  app.run_task(settings_for(port)).get();

  std::vector<std::string> expected{"I [DezaVavi Backend] 已清理端口 " + p(port)};
  // The clean-up runs once, ahead of the attempts, so its line stays outside the loop. The retry
  // line names the coming attempt: 2 after the first failure, 3 after the second, none after the
  // third.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    append(expected, start_lines(port));
    append(expected, bind_failure_lines(port, attempt));
    if (attempt < 3) expected.push_back("I [DezaVavi Backend] 准备第 " + std::to_string(attempt + 1) + " 次重试...");
  }
  expected.push_back("E [DezaVavi Backend] 达到最大重试次数，放弃启动");
  EXPECT_EQ(bridge_lines(log), expected);
}

TEST(CallbackServer, APortReleasedAfterTheFirstAttemptIsTakenAtTheSecond) {
  const auto port = free_port();
  ForeignListener foreign(port);
  LogCapture log;
  // The other program lets go while the task pauses before its retry.
  log.on_line([&](const std::string& line) {
    // This line closes the failed first attempt, so the release cannot help that attempt, and the
    // second one finds the port free.
    if (line.find("启动失败 (尝试 1/3)") != std::string::npos) foreign.release();
  });
  BridgeApp app;
  ServingProbe probe;
  auto finished = app.run_task(settings_for(port, &probe));
  EXPECT_EQ(probe.wait_port(), port);
  probe.stop();
  finished.get();

  std::vector<std::string> expected{"I [DezaVavi Backend] 已清理端口 " + p(port)};
  append(expected, start_lines(port));
  append(expected, bind_failure_lines(port, 1));
  expected.push_back("I [DezaVavi Backend] 准备第 2 次重试...");
  append(expected, start_lines(port));
  append(expected, serving_lines(port));
  EXPECT_EQ(bridge_lines(log), expected);
}

// A second start finds the port taken by the first server, which keeps
// serving: the clean-up never ends the application's own process.
TEST(CallbackServer, SecondStartFailsWhileTheFirstKeepsServing) {
  const auto port = free_port();
  kestro::bridge::BridgeEndpoints endpoints;
  ServingProbe probe;
  endpoints.callback = settings_for(port, &probe);
  BridgeApp app(endpoints);
  app.stop_on_exit(probe);
  // The scripted owner of the port is this very process, which is the case the clean-up has to
  // leave alone.
  app.tools().netstat = kestro::platform::ToolOutput{
      0, "  TCP    127.0.0.1:" + p(port) + "    0.0.0.0:0    LISTENING    " + std::to_string(::getpid()) + "\r\n", ""};
  ASSERT_TRUE(app.page("main").invoke("start_callback_server_with_retry").ok);
  // The first server must hold the port before the second start begins, or either run could win
  // the bind.
  probe.wait_port();

  // Capturing starts here so that the counted lines belong to the second start.
  LogCapture log;
  app.run_task(settings_for(port)).get();
  auto lines = bridge_lines(log);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("启动失败 (尝试 ") != std::string::npos; }),
            3);
  EXPECT_EQ(lines.back(), "E [DezaVavi Backend] 达到最大重试次数，放弃启动");
  for (const auto& call : app.tools().calls()) EXPECT_NE(call.front(), "taskkill");

  kestro::fakes::FakeGateway gateway;
  auto reply = gateway.post_callback(probe.callback_url(), R"({"accountId":"a","messages":[]})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "OK");
}

}  // namespace
