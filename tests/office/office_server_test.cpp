#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "office_test_support.hpp"
#include "platform/forked_listener.hpp"

namespace kestro::office {
namespace {

using namespace testing;

const std::string loaded = "I [Office Server] 已从 Store 加载历史数据";

std::string started(std::uint16_t port) {
  return "I [Office Server] 办公室状态服务器已启动: http://127.0.0.1:" + std::to_string(port);
}

OfficeServerSettings on_port(std::uint16_t port) {
  OfficeServerSettings settings;
  settings.port = port;
  settings.port_wait_pause = std::chrono::milliseconds(50);
  return settings;
}

TEST(OfficeServerStartUp, AFreePortIsBoundWithoutWarnings) {
  LogCapture log;
  OfficeApp office;
  const auto port = unused_port();
  ASSERT_TRUE(office.start_server(on_port(port)));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{loaded, started(port)}));
  EXPECT_EQ(office.get("/status").status, 200);
  EXPECT_TRUE(office.stop_server());
}

// Another process on the port (a former instance, say) is ended, and the
// server binds once the port is released.
TEST(OfficeServerStartUp, EndsAnotherProcessOnThePort) {
  test::ForkedListener other({.addresses = {{AF_INET, "127.0.0.1"}}, .foreign = true});
  ASSERT_TRUE(other.ok());
  LogCapture log;
  OfficeApp office;
  ASSERT_TRUE(office.start_server(on_port(other.port())));
  EXPECT_FALSE(other.alive());
  const std::string port = std::to_string(other.port());
  const std::string pid = std::to_string(other.pid());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], loaded);
  EXPECT_EQ(lines[1], "W [Office Server] 端口 " + port + " 已被占用，尝试清理...");
  EXPECT_EQ(lines[2], "I [端口检查] 发现占用端口 " + port + " 的进程 PID: " + pid);
  EXPECT_EQ(lines[3], "I [端口检查] 已成功杀死进程 PID: " + pid);
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("I \\[Office Server\\] 端口 " + port + " 已释放（等待 [1-5]s）")))
      << lines[4];
  EXPECT_EQ(lines[5], started(other.port()));
  EXPECT_EQ(office.get("/status").status, 200);
}

// Our own listener is never ended: after the waits the bind fails, and the
// task ends with its failure line.
TEST(OfficeServerStartUp, GivesUpWhenThePortIsOurOwn) {
  int fd = test::listen_socket({AF_INET, "127.0.0.1"}, 0, false);
  ASSERT_GE(fd, 0);
  const auto port = test::local_port(fd);
  LogCapture log;
  {
    OfficeApp office;
    auto settings = on_port(port);
    settings.port_wait_attempts = 3;
    spawn_office_server(office.app(), office.holder_ptr(), settings);
    const std::string final_line = "E 启动办公室状态服务器失败: Address already in use";
    for (int i = 0; i < 2000; ++i) {
      auto lines = log.lines();
      if (!lines.empty() && lines.back().starts_with("E 启动")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string p = std::to_string(port), self = std::to_string(::getpid());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               loaded,
                               "W [Office Server] 端口 " + p + " 已被占用，尝试清理...",
                               "I [端口检查] 端口 " + p + " 被自身进程 PID " + self + " 占用，跳过",
                               "E [Office Server] 绑定端口 " + p + " 失败: Address already in use",
                               final_line,
                           }));
  }
  ::close(fd);
}

// The pages ask whether our server serves before they talk to the port: a
// port it could not bind is someone else's, and the user hears why once.
TEST(OfficeServerStartUp, TellsThePagesWhetherItServesAndWhyNot) {
  auto state = [](OfficeApp& office) { return office.page().invoke("get_office_server_state").value(); };
  {
    OfficeApp office;
    EXPECT_EQ(state(office), (Json{{"error", nullptr}, {"serving", false}})) << "not yet bound";
    ASSERT_TRUE(office.start_server(on_port(unused_port())));
    EXPECT_EQ(state(office), (Json{{"error", nullptr}, {"serving", true}}));
    EXPECT_TRUE(office.stop_server());
    EXPECT_EQ(state(office), (Json{{"error", "办公室状态服务器已停止"}, {"serving", false}}));
  }
  int fd = test::listen_socket({AF_INET, "127.0.0.1"}, 0, false);  // ours: the clean-up leaves it
  ASSERT_GE(fd, 0);
  const std::string port = std::to_string(test::local_port(fd));
  {
    OfficeApp office;
    auto settings = on_port(test::local_port(fd));
    settings.port_wait_attempts = 1;
    std::vector<std::string> notices;
    settings.on_not_serving = [&](const std::string& notice) { notices.push_back(notice); };
    auto served = run(office.app().runtime(), start_office_server(office.app(), office.holder_ptr(), settings));
    ASSERT_FALSE(served);
    EXPECT_EQ(notices, std::vector<std::string>{"端口 " + port + " 已被其他程序占用，办公室视图暂不可用"});
    EXPECT_EQ(state(office), (Json{{"error", "端口 " + port + " 已被其他程序占用"}, {"serving", false}}));
  }
  ::close(fd);
}

// A file that cannot be decoded is kept aside by the store; the lists are loaded, empty,
// from the fresh store that follows, when the page first asks for them.
TEST(OfficeServerStartUp, AnUndecodableStoreStartsWithEmptyLists) {
  kestro::testing::TempFolder folder;
  auto paths = kestro::testing::temp_paths(folder.path());
  std::ofstream(paths.app_data / "office_store.json") << "garbage";
  LogCapture log;
  OfficeApp office(paths);
  ASSERT_TRUE(office.start_server());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("W [Office Server] 读取 Store 失败: failed to load ")) << lines[0];
  EXPECT_EQ(lines[1], started(office.port()));
  EXPECT_EQ(office.get("/api/persistence").body, R"({"chat_history":[],"governance_dynamics":[]})");
  EXPECT_EQ(log.lines().back(), loaded + "（此前读取失败 1 次）");
  // The next save starts the file afresh; the unreadable one was kept aside.
  ASSERT_EQ(office.post("/api/chat-history", "[1]").status, 200);
  EXPECT_EQ(office.get("/api/persistence").body, R"({"chat_history":[1],"governance_dynamics":[]})");
}

}  // namespace
}  // namespace kestro::office
