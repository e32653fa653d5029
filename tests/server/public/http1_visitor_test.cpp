// The HTTP/1.1 visitor's side of an exchange as units: the request body
// read through the connection's parser, and answers written to the
// connection, each against a raw loopback socket that sends and reads
// exact bytes.

#include "server/public/http1_visitor.h"

#include <gtest/gtest.h>

#include "server/public/in_process_service.h"

namespace brivvo::servertest {
namespace {

using server::AnswerSink;
using server::BodyFraming;
using server::BodySource;
using server::Http1AnswerSink;
using server::Http1BodySource;
using server::PlainStream;

// The tests take connected socket pairs, the io context and, where a test needs its own limits,
// the service start from the base. The visitor is the raw end of a pair, and the code under test
// works on the other.
class Http1Visitor : public InProcessService {};

// Reads up to the blank line after the headers. Body bytes that arrived with the head stay in
// end->buffer, where the body source goes on from them, so the same parser and buffer must serve
// both steps.
asio::awaitable<boost::system::error_code> readRequestHead(ServiceEnd* end,
                                                           server::RequestHead& head) {
  // Beast's request parser has a default body limit and would refuse a larger declared length
  // while still reading the head.
  head.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(end->stream, end->buffer, head,
                                                  asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The span points at the caller's vector, which must stay alive and unresized until the read is
// done. Awaiting it to the end before looking at the vector keeps that rule.
asio::awaitable<BodySource::Read> readBody(BodySource& body, std::span<std::uint8_t> room) {
  co_return co_await body.read(room);
}

// The part is copied, but its head pointer and its pieces still refer to the caller's objects,
// which must outlive the write.
asio::awaitable<bool> writeStreamed(AnswerSink& sink, AnswerSink::StreamedPart part) {
  co_return co_await sink.writeStreamed(part);
}

asio::awaitable<bool> writeContinue(AnswerSink& sink) { co_return co_await sink.writeContinue(); }

// The lines and the body are taken by value so that they live in this coroutine's frame: the sink
// gets a view of the body, and callers pass temporaries.
asio::awaitable<AnswerSink::Written> writeWhole(AnswerSink& sink, int status,
                                                server::HeaderLines lines, std::string body,
                                                bool keepAlive) {
  co_return co_await sink.writeWhole(status, lines, protocol::asBytes(body), keepAlive);
}

// What reading a body through the source came to.
struct BodyRead {
  std::string bytes;
  // Starts as data so that the read loop is entered; the first other kind ends it.
  BodySource::Read::Kind kind = BodySource::Read::Kind::data;
  // Set with kind data once the body is whole. A body that breaks off as gone or malformed leaves
  // it false.
  bool ended = false;
  std::string why;
};

TEST_F(Http1Visitor, TheBodySourceReadsTheBodyAsItIsFramedAndNoFurther) {
  server::ServerOptions options;
  // This is what ends the case of the visitor going quiet: its socket stays open and 15 of the 20
  // promised bytes don't come. It has to stay well under the 2s bounds below, or that case fails
  // on time.
  options.requestTimeout = 300ms;
  start(options);
  using Kind = BodySource::Read::Kind;
  // Sent right behind some bodies, so a source that reads past the end of its own body would
  // swallow part of it.
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string what;
    std::string request;
    bool visitorLeaves;  // the visitor's side ends after what it sent
    std::string body;    // read in all
    Kind kind;
    std::string left;  // after a whole body: the next request's bytes, left in the buffer
  };
  // Chunk sizes are hex: "a" promises 10 bytes, of which 3 come before the visitor leaves. In the
  // chunk longer than its size, "hello" fills the 5 promised bytes and is delivered; the fault
  // shows when "EX" stands where the line break belongs.
  const Case cases[] = {
      {"by its length", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world" + next, false,
       "hello world", Kind::data, next},
      {"in chunks",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n" +
           next,
       false, "hello world", Kind::data, next},
      {"in chunks with extensions and trailers",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, "hello", Kind::data, ""},
      {"a chunk size that is not hex",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false, "",
       Kind::malformed, ""},
      {"a chunk longer than its size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloEXTRA\r\n0\r\n\r\n", false,
       "hello", Kind::malformed, ""},
      {"the visitor leaving before the length",
       "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nshort", true, "short", Kind::gone, ""},
      {"the visitor leaving inside a chunk",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc", true, "abc", Kind::gone,
       ""},
      {"the visitor going quiet", "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nshort", false,
       "short", Kind::gone, ""},
  };
  for (const Case& c : cases) {
    auto [visitor, end] = connectionPair();
    visitor.send(c.request);
    if (c.visitorLeaves) visitor.finishSending();
    server::RequestHead head;
    auto headRead = await(ioc(), readRequestHead(end.get(), head));
    // Two layers: the outer value says the coroutine finished, the inner error code that the head
    // was read without error.
    ASSERT_TRUE(headRead && !*headRead) << c.what;

    BodyRead got;
    const auto started = std::chrono::steady_clock::now();
    {
      // Rooms smaller than the pieces, so every body takes several reads.
      Http1BodySource<PlainStream> body(end->connection, head, 0);
      // With 4 bytes of room, "hello world" takes at least three reads, such as 4, 4 and 3.
      std::vector<std::uint8_t> room(4);
      // The cap of 100 keeps a source that returns empty data reads without ending from looping
      // for ever.
      for (int reads = 0; reads < 100 && got.kind == Kind::data && !got.ended; ++reads) {
        auto read = await(ioc(), readBody(body, room), 2s);
        ASSERT_TRUE(read) << c.what;
        EXPECT_LE(read->bytes, room.size()) << c.what;
        if (read->kind == Kind::data) {
          got.bytes.append(reinterpret_cast<const char*>(room.data()), read->bytes);
        }
        got.kind = read->kind;
        got.ended = read->ended;
        got.why = read->why;
      }
      if (got.ended) {
        // A further read after the end must report the end again with no bytes, rather than wait
        // on the socket or take from the next request.
        auto after = await(ioc(), readBody(body, room));
        ASSERT_TRUE(after) << c.what;
        EXPECT_TRUE(after->ended && after->bytes == 0) << c.what << ": nothing past the end";
      }
    }
    EXPECT_EQ(got.bytes, c.body) << c.what;
    EXPECT_EQ(got.kind, c.kind) << c.what;
    EXPECT_EQ(got.ended, c.kind == Kind::data) << c.what;
    EXPECT_EQ(got.why.empty(), c.kind != Kind::malformed) << c.what << ": " << got.why;
    // Checked after the source is destroyed, so its cleanup must leave the next request in place
    // too.
    if (c.kind == Kind::data) {
      EXPECT_EQ(beast::buffers_to_string(end->buffer.data()), c.left) << c.what;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.what;
  }
}

// The room a body was read with goes back with the source, unless the
// next request's bytes wait in it.
TEST_F(Http1Visitor, TheBodySourceGivesItsRoomBackOnceTheBufferIsEmpty) {
  for (const bool nextWaits : {false, true}) {
    auto [visitor, end] = connectionPair();
    visitor.send("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" +
                 std::string(nextWaits ? "GET / HTTP/1.1\r\n\r\n" : ""));
    server::RequestHead head;
    ASSERT_TRUE(await(ioc(), readRequestHead(end.get(), head)));
    {
      // The last argument asks for large reads. The source lives in its own scope because its
      // destruction is what gives the room back; the buffer is looked at again after that.
      Http1BodySource<PlainStream> body(end->connection, head, 256 * 1024);
      std::vector<std::uint8_t> room(16);
      auto read = await(ioc(), readBody(body, room));
      ASSERT_TRUE(read && read->kind == BodySource::Read::Kind::data);
      // The length of 5 bounds the read, not the 16 bytes of room, even when the next request is
      // already waiting.
      EXPECT_EQ(read->bytes, 5u);
      EXPECT_GE(end->buffer.capacity(), 256u * 1024) << "a body comes in large reads";
    }
    if (nextWaits) {
      EXPECT_EQ(beast::buffers_to_string(end->buffer.data()), "GET / HTTP/1.1\r\n\r\n");
    } else {
      EXPECT_LT(end->buffer.capacity(), server::kBodyReadBytes) << "an idle buffer holds little";
    }
  }
}

// One part of a streamed answer, with what it points into.
struct Part {
  // Empty for a part that continues an answer whose head has gone out.
  std::optional<int> status;  // the head goes with this part
  server::HeaderLines lines;
  BodyFraming framing = BodyFraming::length;
  bool keepAlive = true;
  // Owns the bytes; the test hands the sink views of these strings.
  std::vector<std::string> pieces;
  bool last = false;
};

TEST_F(Http1Visitor, TheSinkFramesStreamedAnswersByteForByte) {
  // 300 is 12c in hex, so the chunk's size line has several digits, one of them a letter.
  const std::string long300(300, 'x');
  struct Case {
    std::string what;
    std::vector<Part> parts;
    std::string wire;
  };
  // A chunked part with no pieces and no last mark must add nothing to the wire, since a chunk of
  // size 0 would end the body early. The sink itself adds Transfer-Encoding for chunked framing
  // and Connection: close when keepAlive is false; the parts don't list them. Status 299 has no
  // standard reason phrase and goes out as "Success".
  const Case cases[] = {
      {"by their length",
       {{200,
         {{"Content-Type", "text/plain"}, {"Content-Length", "11"}},
         BodyFraming::length,
         true,
         {"hello", " world"},
         false}},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world"},
      {"in chunks over several writes, the last chunk at the end",
       {{201, {}, BodyFraming::chunked, true, {}, false},
        {std::nullopt, {}, BodyFraming::chunked, true, {"hello"}, false},
        {std::nullopt, {}, BodyFraming::chunked, true, {}, false},
        {std::nullopt, {}, BodyFraming::chunked, true, {" world", long300}, false},
        {std::nullopt, {}, BodyFraming::chunked, true, {}, true}},
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n"
       "12c\r\n" +
           long300 + "\r\n0\r\n\r\n"},
      {"in chunks in one write, on a connection that ends",
       {{200, {{"X-A", "1"}}, BodyFraming::chunked, false, {"hello"}, true}},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n"},
      {"to the close",
       {{200, {}, BodyFraming::untilClose, false, {"hello"}, false},
        {std::nullopt, {}, BodyFraming::untilClose, false, {" world"}, true}},
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello world"},
      {"by their length on a connection that ends",
       {{404, {{"Content-Length", "2"}}, BodyFraming::length, false, {"no"}, false}},
       "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno"},
      {"without a body",
       {{299, {}, BodyFraming::none, true, {}, false}},
       "HTTP/1.1 299 Success\r\n\r\n"},
  };
  for (const Case& c : cases) {
    auto [visitor, end] = connectionPair();
    // One sink serves all parts of a case, so a later part continues the answer the first one
    // began.
    Http1AnswerSink<PlainStream> sink(end->connection);
    for (const Part& part : c.parts) {
      // Declared outside the if because the part points at it until the write is done.
      AnswerSink::StreamedHead head;
      std::vector<protocol::ByteView> pieces;
      for (const std::string& piece : part.pieces) pieces.push_back(protocol::asBytes(piece));
      AnswerSink::StreamedPart streamed;
      if (part.status) {
        head.status = *part.status;
        head.lines = part.lines;
        streamed.head = &head;
      }
      streamed.framing = part.framing;
      streamed.keepAlive = part.keepAlive;
      streamed.pieces = pieces;
      streamed.last = part.last;
      auto written = await(ioc(), writeStreamed(sink, streamed));
      EXPECT_TRUE(written && *written) << c.what;
    }
    // Reads exactly the expected count, so surplus bytes would go unnoticed here; the quiet check
    // after it catches them.
    EXPECT_EQ(visitor.read(c.wire.size()), c.wire) << c.what;
    EXPECT_TRUE(visitor.quiet(20ms)) << c.what << ": nothing more";
  }
}

// A 100 Continue and two whole answers go through one sink in turn, as on a kept connection. The
// one that closes comes last.
TEST_F(Http1Visitor, TheSinkWritesContinueAndWholeAnswers) {
  auto [visitor, end] = connectionPair();
  Http1AnswerSink<PlainStream> sink(end->connection);
  auto continued = await(ioc(), writeContinue(sink));
  EXPECT_TRUE(continued && *continued);
  EXPECT_EQ(visitor.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
  for (const bool keepAlive : {true, false}) {
    auto written = await(ioc(), writeWhole(sink, 200, {{"Content-Length", "2"}}, "ok", keepAlive));
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->ok);
    // Counts the body alone, without the head's bytes.
    EXPECT_EQ(written->bodyBytes, 2u);
    const std::string wire =
        keepAlive ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                  : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    EXPECT_EQ(visitor.read(wire.size()), wire);
  }
}

// A write the visitor does not take, because it went away or stopped
// reading, fails within the request timeout instead of waiting for ever.
TEST_F(Http1Visitor, TheSinkFailsWhenTheVisitorDoesNotTakeTheAnswer) {
  server::ServerOptions options;
  options.requestTimeout = 200ms;
  start(options);
  // 4 MiB a write, up to 32 MiB over eight tries, to outgrow what the socket buffers can take in
  // for a visitor that doesn't read.
  const std::string piece(4 << 20, 'p');
  for (const bool leaves : {true, false}) {
    auto [visitor, end] = connectionPair();
    if (leaves) visitor.socket().close();
    Http1AnswerSink<PlainStream> sink(end->connection);
    AnswerSink::StreamedHead head{200, {}};
    const std::vector<protocol::ByteView> pieces{protocol::asBytes(piece)};
    // Framed to the close, the answer has no declared length, so the same piece can be repeated
    // without breaking the framing.
    AnswerSink::StreamedPart part{&head, BodyFraming::untilClose, false, pieces, false};
    const auto started = std::chrono::steady_clock::now();
    bool failed = false;
    // The first write may still succeed, even to a visitor that is gone, because the kernel
    // accepts bytes before it learns of the loss. Hence several tries until one fails.
    for (int attempt = 0; attempt < 8 && !failed; ++attempt) {
      auto written = await(ioc(), writeStreamed(sink, part));
      // A write that hangs fails here; one that the sink gives up on comes back as false.
      ASSERT_TRUE(written);
      failed = !*written;
      // The head goes out once; later tries carry body bytes alone.
      part.head = nullptr;
    }
    EXPECT_TRUE(failed) << (leaves ? "gone" : "stalled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

}  // namespace
}  // namespace brivvo::servertest
