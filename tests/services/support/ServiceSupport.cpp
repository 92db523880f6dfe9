#include "ServiceSupport.h"

#include <httplib.h>

#include <QProcess>
#include <QRegularExpression>

#include "core/BuildSettings.h"

namespace servicesupport {

QByteArray Request::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? QByteArray() : QByteArray::fromStdString(it->second);
}

FakeServer::FakeServer(Responder responder) : server_(std::make_unique<httplib::Server>()), responder_(std::move(responder)) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(lower, value);
    }
    r.body = QByteArray::fromStdString(req.body);
    Reply reply = responder_(r);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body.toStdString(), reply.contentType);
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

QString FakeServer::base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

std::vector<Request> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeServer::count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

VersionGuard::VersionGuard(const QString& version) { BuildSettings::setVersionForTesting(version); }
VersionGuard::~VersionGuard() { BuildSettings::setVersionForTesting(std::nullopt); }

bool run(const QString& program, const QStringList& args, QString* output, int timeoutMs) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished(1000);
    return false;
  }
  if (output) *output = QString::fromUtf8(p.readAll());
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace servicesupport
