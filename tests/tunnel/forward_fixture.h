#pragma once
// A registered tunnel serving the fake tunnel service: proxyLoop runs on a
// thread of its own, the test plays the service from its own thread and
// reads the client's answers decoded. Stopped (io_context stopped, thread
// joined) by the destructor, so a failing test leaves nothing running.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "protocol/payloads.h"
#include "support/fake_tunnel_service.h"
#include "support/local_http_server.h"
#include "tunnel/inspect.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_impl.h"

namespace brivvo::tunnel::forwardtest {

using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::HeaderMap;

// One frame the client sent in answer to a request, decoded.
struct Answer {
  std::uint8_t type = 0;
  std::uint64_t reqID = 0;
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
  std::string error;  // the "error" text of an error frame

  bool isResponse() const { return type == protocol::kFrameResponse; }
  bool isError() const { return type == protocol::kFrameError; }
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  if (answer.isError()) return out << "error frame \"" << answer.error << "\"";
  return out << "frame type " << int(answer.type) << " req " << answer.reqID << " status "
             << answer.status << " body \"" << answer.body.substr(0, 80) << "\"";
}

// A local server's answer; the other fields keep their defaults.
inline testing::LocalHttpResponse reply(int status, std::string body,
                                        testing::HeaderLines headers = {}) {
  testing::LocalHttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

class ServedTunnel {
 public:
  // Connects to a fresh fake service, lets `configure` change the tunnel
  // before it serves, then starts proxyLoop.
  explicit ServedTunnel(std::int64_t localPort,
                        const std::function<void(Tunnel::Impl&)>& configure = {},
                        std::optional<std::string> replyJson = std::nullopt)
      : tunnel_(Tunnel::NewTunnel(localPort, service.address())) {
    if (replyJson) service.setReply(testing::FakeTunnelService::Reply::text(*replyJson));
    Tunnel::Impl& state = tunnel_->impl();
    state.settings.dial.env = [](const char*) -> std::optional<std::string> {
      return std::nullopt;
    };
    if (configure) configure(state);
    auto publicURL = tunnel_->Connect("0123abcd-0000-1111-2222-333344445555");
    if (!publicURL) throw std::runtime_error("connect: " + publicURL.error().message);
    state.spawn(state.proxyLoop(), "proxy loop");
    state.ioc.restart();
    thread_ = std::thread([&state] {
      // Serves until stopped, also once nothing is left to do (a lost link).
      auto busy = boost::asio::make_work_guard(state.ioc);
      state.ioc.run();
    });
  }

  ~ServedTunnel() {
    tunnel_->impl().ioc.stop();
    thread_.join();
  }

  ServedTunnel(const ServedTunnel&) = delete;
  ServedTunnel& operator=(const ServedTunnel&) = delete;

  bool sendRequest(std::uint64_t reqID, std::string_view method, std::string_view path,
                   const HeaderMap& headers = {}, std::string_view body = {}) {
    auto frame =
        protocol::encodeRequestPayload(reqID, method, path, headers, protocol::asBytes(body));
    return frame && service.sendFrame(protocol::kFrameRequest, *frame);
  }

  // The next response or error frame; nothing when none comes in time.
  std::optional<Answer> nextAnswer(std::chrono::milliseconds wait = testing::kFixtureWait) {
    auto frame = service.nextFrame(wait);
    if (!frame) return std::nullopt;
    Answer answer;
    answer.type = frame->type;
    if (frame->type == protocol::kFrameError) {
      answer.error = protocol::decodeErrorPayload(frame->payload);
    } else if (frame->type == protocol::kFrameResponse) {
      auto response = protocol::decodeResponsePayload(frame->payload);
      if (!response) {
        ADD_FAILURE() << "undecodable response: " << response.error().message;
        return std::nullopt;
      }
      answer.reqID = response->requestId;
      answer.status = response->statusCode;
      answer.headers = response->headers;
      answer.body = std::string(protocol::asText(response->body));
    }
    return answer;
  }

  template <class Look>
  auto inspect(Look look) {
    return inspectTunnel(tunnel_->impl(), look);
  }

  testing::FakeTunnelService service;

 private:
  std::shared_ptr<Tunnel> tunnel_;
  std::thread thread_;
};

// Standard error redirected into a file for the object's life, readable at
// any time, so a test can wait for a log line written from another thread.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/brivvo-stderr-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = path;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::remove(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // Waits until the text holds `needle`; false when it does not in time.
  bool waitFor(std::string_view needle, std::chrono::milliseconds wait = 5s) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

inline std::size_t countOf(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace brivvo::tunnel::forwardtest
