// The transfer every request shares, with the system's proxy set: plain http (this machine only)
// never goes through the proxy, and https shows the proxy no more than the CONNECT to its host.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/CurlTransfer.h"

namespace {

// A proxy that writes down the first line of each connection and refuses it.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char c = 0;
      while (head.size() < 1024 && read(client, &c, 1) == 1 && c != '\n') head += c;
      if (!head.empty() && head.back() == '\r') head.pop_back();
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(head);
      }
      const char reply[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(client, reply, sizeof reply - 1);
      close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Points the proxy variables libcurl reads at `proxy` while it lives.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) setenv(name, proxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
};

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

TEST(CurlTransfer, TheProxySeesOnlyTheConnectOfHttpsAndNothingOfThisMachine) {
  RecordingProxy proxy;
  ASSERT_GT(proxy.port(), 0);
  httplib::Server server;
  std::atomic<int> served{0};
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("ok", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  {
    ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxy.port()));

    // Plain http to this machine: straight to the server.
    CurlTransfer local;
    ASSERT_TRUE(local.open("http://127.0.0.1:" + std::to_string(port) + "/x").ok());
    curl_easy_setopt(local.handle(), CURLOPT_WRITEFUNCTION, discard);
    EXPECT_EQ(local.perform(), CURLE_OK);
    EXPECT_EQ(local.status(), 200);
    EXPECT_EQ(served.load(), 1);

    // https: the proxy hears the host to tunnel to, and not the request (path, headers, key).
    CurlTransfer remote;
    ASSERT_TRUE(remote.open("https://api.example.invalid/v1/secret-path").ok());
    ASSERT_TRUE(remote.addHeader("x-api-key: sk-test"));
    curl_easy_setopt(remote.handle(), CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(remote.handle(), CURLOPT_TIMEOUT, 30L);
    EXPECT_NE(remote.perform(), CURLE_OK);
    EXPECT_EQ(remote.status(), 0);

    // A URL outside the rule is refused before any connection.
    CurlTransfer refused;
    const Result<void> opened = refused.open("http://api.example.invalid/x");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "refusing http://api.example.invalid/x (only https, or http to this machine, is allowed)");
  }
  EXPECT_EQ(proxy.lines(), std::vector<std::string>{"CONNECT api.example.invalid:443 HTTP/1.1"});

  server.stop();
  serving.join();
}
