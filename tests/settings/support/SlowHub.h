#pragma once
// A model hub on 127.0.0.1 for the model-switch suites. Every model file is the small fixture
// model; how it is sent depends on the model: base.en at once, small.en slowly (in about 1.3 s),
// distil-large-v3 as the test asks (an HTTP 500, or 1.5 GB announced and trickled out).
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace modelswitch {

class SlowHub {
 public:
  enum class Distil { fails, endless };

  explicit SlowHub(Distil distil)
      : distil_(distil),
        model_(testsupport::readFile(testsupport::fixturePath("whisper-tiny-en/model.bin")).toStdString()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SlowHub() {
    stop_ = true;
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether the endless transfer has noticed that its client went away.
  bool endlessAbandoned() const { return endlessAbandoned_; }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("ggml-base.en.bin")) {
      res.set_content(model_, "application/octet-stream");
    } else if (req.path.ends_with("ggml-small.en.bin")) {
      res.set_content_provider(model_.size(), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (stop_) return false;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 return sink.write(model_.data() + offset, std::min<size_t>(length, 64 * 1024));
                               });
    } else if (req.path.ends_with("ggml-distil-large-v3.bin") && distil_ == Distil::fails) {
      res.status = 500;
      res.set_content("upstream broke", "text/plain");
    } else if (req.path.ends_with("ggml-distil-large-v3.bin")) {
      // Announces 1.5 GB and trickles it out: only a cancellation ends it.
      static const std::string chunk(16 * 1024, '\0');
      res.set_content_provider(size_t(1'500'000'000), "application/octet-stream",
                               [this](size_t, size_t length, httplib::DataSink& sink) {
                                 if (stop_) return false;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 if (!sink.write(chunk.data(), std::min(length, chunk.size()))) {
                                   endlessAbandoned_ = true;
                                   return false;
                                 }
                                 return true;
                               });
    } else {
      res.status = 404;
    }
  }

  Distil distil_;
  std::string model_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> endlessAbandoned_{false};
};

}  // namespace modelswitch
