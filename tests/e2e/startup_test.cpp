// Start-up order, fatal messages and exit codes of the real binary.

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <regex>

#include "harness.h"

namespace e2e {
namespace {

// Runs the server binary under good and bad conditions and checks its exit code and what it writes
// to stdout and stderr. The fixture starts nothing by itself: tests of failing runs write a config
// if they need one, call Launch, and read the output only after WaitExit, while tests of a healthy
// service use Start or poll /health.
class StartupTest : public E2ETest {};

TEST_F(StartupTest, MissingDefaultConfigIsFatal) {
  // No argument and no config.yaml in the working directory.
  server_.Launch({});
  EXPECT_EQ(server_.WaitExit(), 1);
  const std::string err = server_.Stderr();
  EXPECT_NE(err.find("加载配置失败: "), std::string::npos) << err;
  EXPECT_NE(err.find("config.yaml"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 加载配置失败)"))) << err;
}

TEST_F(StartupTest, VersionOptionPrintsTheVersionAndReadsNoConfig) {
  // No config.yaml here: the option must not get as far as loading one.
  server_.Launch({"--version"});
  EXPECT_EQ(server_.WaitExit(), 0);
  EXPECT_EQ(server_.Stdout(), "kestrum 1.0.0\n");
  EXPECT_EQ(server_.Stderr(), "");
}

TEST_F(StartupTest, ArgumentWinsOverConfigInWorkingDirectory) {
  // config.yaml in the working directory names a port that is taken by
  // nobody but has no secret; the argument's file is the one read.
  const std::string other = server_.dir() + "/other.yaml";
  WriteFile(other, server_.DefaultConfig());
  // A run that read this file would exit over the missing jwt_secret, so a healthy server proves
  // that the argument's file was used.
  server_.WriteConfig("port: 1\n");
  server_.Launch({other});
  // Launch does not wait for the port to open, so this polls up to 500 times with 20 ms between
  // tries, about 10 s of sleep at most.
  for (int i = 0; i < 500 && server_.Get("/health").status != 200; ++i) usleep(20000);
  EXPECT_EQ(server_.Get("/health").status, 200);
}

TEST_F(StartupTest, UndecodableConfigAndEmptySecretAreFatal) {
  struct Case {
    std::string config;
    std::string expect;
  } cases[] = {
      {"port: abc\n", "加载配置失败: "},
      {"jwt_access_ttl: 1h\n", "加载配置失败: "},
      {"port: 18081\n", "jwt_secret"},
  };
  for (const auto& c : cases) {
    // Each row has its own process object, so exit codes and logs of different rows cannot mix.
    ServerProcess p;
    p.WriteConfig(c.config);
    p.Launch({p.dir() + "/config.yaml"});
    EXPECT_EQ(p.WaitExit(), 1) << c.config;
    EXPECT_NE(p.Stderr().find(c.expect), std::string::npos) << c.config << p.Stderr();
  }
}

TEST_F(StartupTest, StdoutCarriesOnlyTheRouterLine) {
  ASSERT_TRUE(server_.Start(server_.DefaultConfig()));
  EXPECT_EQ(server_.Stdout(), "路由初始化完成\n");
  const std::string err = server_.Stderr();
  EXPECT_NE(err.find("🚀 Kestrum 服务启动 → http://127.0.0.1:" + std::to_string(server_.port())), std::string::npos) << err;
  EXPECT_NE(err.find("📦 存储目录: " + server_.dir() + "/data/storage"), std::string::npos) << err;
}

TEST_F(StartupTest, PortInUseShowsBannerThenFatal) {
  // The test's own socket holds the server's port and is closed only after the server has exited.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  server_.WriteConfig(server_.DefaultConfig());
  server_.Launch({server_.dir() + "/config.yaml"});
  EXPECT_EQ(server_.WaitExit(), 1);
  ::close(fd);
  const std::string err = server_.Stderr();
  const size_t banner = err.find("🚀 Kestrum 服务启动");
  const size_t storage = err.find("📦 存储目录");
  const size_t fatal = err.find("服务器启动失败: ");
  ASSERT_NE(banner, std::string::npos) << err;
  ASSERT_NE(fatal, std::string::npos) << err;
  EXPECT_LT(banner, storage);
  // A missing storage line would be npos, the largest size_t, and fail here, which is why it needs
  // no ASSERT of its own.
  EXPECT_LT(storage, fatal);
  EXPECT_NE(err.find("Address already in use", fatal), std::string::npos) << err;
}

TEST_F(StartupTest, BusErrorSignalEndsTheServiceWithItsMessage) {
  ASSERT_TRUE(server_.Start(server_.DefaultConfig()));
  // By default SIGBUS kills the process; exit code 1 together with the message shows that the
  // server handles it.
  server_.Signal(SIGBUS);
  EXPECT_EQ(server_.WaitExit(), 1);
  EXPECT_NE(server_.Stderr().find("💥 收到信号 bus error（可能是 USB 磁盘断开），服务退出，请重新挂载磁盘后重启服务"),
            std::string::npos)
      << server_.Stderr();
}

}  // namespace
}  // namespace e2e
