#pragma once
// The client side of a link, played by the test frame by frame against the
// real brivvo-server: registration, answers in and out of order, stream
// frames, junk.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/websocket.h"
#include "protocol/payloads.h"
#include "protocol/streaming.h"
#include "support/fake_tunnel_service.h"

namespace brivvo::servertest {

using namespace std::chrono_literals;
using protocol::Bytes;
using protocol::ByteView;

inline constexpr std::string_view kProject = "0123abcd-4567-89ab-cdef-0123456789ab";

inline std::string registrationJson(const std::string& extra = "",
                                    std::string_view projectId = kProject) {
  return R"({)" + extra + R"("local_port":"3000","project_id":")" + std::string(projectId) +
         R"("})";
}

// A project ID of its own for each scripted client: a project ID belongs to
// the first tunnel that registered with it.
inline std::string freshProjectId() {
  static std::atomic<unsigned> next{1};
  char id[40];
  std::snprintf(id, sizeof id, "0123abcd-4567-89ab-cdef-%012x", next++);
  return id;
}

struct Frame {
  std::uint8_t type = 0;
  Bytes payload;
};

// The client side of a link, played by the test on its own thread.
class ScriptedClient {
 public:
  explicit ScriptedClient(const std::string& address, const std::string& caFile = "") {
    net::DialOptions options;
    options.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    options.extraCaFile = caFile;
    std::string scheme = caFile.empty() ? "ws" : "wss";
    auto dialed = testing::runAwaitable(
        ioc_, net::dial(ioc_.get_executor(), scheme + "://" + address + "/ws/tunnel", options));
    if (!dialed) throw std::runtime_error("dial: " + dialed.error().message);
    conn_ = std::move(*dialed);
  }

  // Sends the registration frame; the reply text, or nothing when the
  // service ended the link instead.
  std::optional<std::string> registerWith(const std::string& json) {
    send(protocol::encodeFrame(protocol::kFrameRegister, protocol::asBytes(json)));
    auto reply = read();
    if (!reply) return std::nullopt;
    return std::string(protocol::asText(*reply));
  }

  std::string registerDefault(const std::string& extra = "") {
    projectId_ = freshProjectId();
    auto reply = registerWith(registrationJson(extra, projectId_));
    if (!reply) throw std::runtime_error("registration refused");
    std::smatch match;
    static const std::regex kUrl(R"re("url":"([^"]+)")re");
    if (!std::regex_search(*reply, match, kUrl)) throw std::runtime_error("no url: " + *reply);
    reply_ = *reply;
    return match[1];
  }
  const std::string& reply() const { return reply_; }
  // What registerDefault registered with: the dashboard's token.
  const std::string& projectId() const { return projectId_; }

  // Takes up the streaming extension; right after the reply, before any
  // request arrives.
  void takeUpStreaming() {
    send(protocol::encodeFrame(protocol::kFrameTakeUp, protocol::asBytes(R"({"streaming":1})")));
  }

  std::optional<Bytes> read(std::chrono::milliseconds limit = 10s) {
    auto result = testing::runAwaitable(ioc_, conn_->read(), limit);
    if (!result) return std::nullopt;
    return Bytes(result.message().bytes().begin(), result.message().bytes().end());
  }

  // The next frame; fails the test if the link ends or nothing comes.
  Frame nextFrame(std::chrono::milliseconds limit = 10s) {
    auto message = read(limit);
    if (!message) throw std::runtime_error("link ended while a frame was awaited");
    auto frame = protocol::decodeFrame(*message);
    if (!frame) throw std::runtime_error("not a frame: " + frame.error().message);
    return Frame{frame->type, Bytes(frame->payload.begin(), frame->payload.end())};
  }

  void send(const Bytes& frame) {
    auto sent = testing::runAwaitable(ioc_, conn_->write(frame, false));
    if (!sent) throw std::runtime_error("write: " + sent.error().message);
  }

  void respond(std::uint64_t requestId, int status, const protocol::HeaderMap& headers,
               std::string_view body) {
    auto frame = protocol::encodeResponseFrame(requestId, status, headers, protocol::asBytes(body));
    send(*frame);
  }

  void close() { (void)conn_->abort(); }

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<net::WebSocketEndpoint> conn_;
  std::string reply_;
  std::string projectId_;
};

// A request frame's payload, owning its parts.
struct Request {
  std::uint64_t requestId = 0;
  std::string method;
  std::string path;
  protocol::HeaderMap headers;
  std::string body;
};

inline Request decodeRequest(const Frame& frame) {
  EXPECT_EQ(frame.type, protocol::kFrameRequest);
  auto request = protocol::decodeRequestPayload(frame.payload);
  if (!request) throw std::runtime_error("bad request payload: " + request.error().message);
  return Request{request->requestId, std::string(request->method), std::string(request->path),
                 std::move(request->headers), std::string(protocol::asText(request->body))};
}

}  // namespace brivvo::servertest
