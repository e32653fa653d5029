#pragma once
// A registered tunnel serving the fake tunnel service, for the forwarding
// tests: the test sends request frames and reads the client's answers
// decoded.

#include <gtest/gtest.h>
#include <unistd.h>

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
#include "tunnel/serving_tunnel.h"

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

// Request frames in, answers out, through a serving tunnel.
class ServedTunnel : public ServingTunnel {
 public:
  using ServingTunnel::ServingTunnel;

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
