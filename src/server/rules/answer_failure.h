#pragma once
// Why the tunnel gave no response of its own to a forwarded request: what
// the visitor is told instead, what the dashboard shows and what the
// metrics count.

namespace brivvo::server {

enum class AnswerFailure {
  clientError,  // the client said its local server gave no answer: 502
  linkEnded,    // the link ended before the answer came: 502
  timedOut,     // no answer within the request timeout: 504
  refused,      // the request cannot be framed for the link: 400
  busy,         // the tunnel or the service holds too much already: 503
  notFinal,     // the client answered with a status that is not final: 502
};

// The status the visitor gets for it.
constexpr int failureStatus(AnswerFailure failure) {
  switch (failure) {
    case AnswerFailure::timedOut:
      return 504;
    case AnswerFailure::refused:
      return 400;
    case AnswerFailure::busy:
      return 503;
    case AnswerFailure::clientError:
    case AnswerFailure::linkEnded:
    case AnswerFailure::notFinal:
      break;
  }
  return 502;
}

}  // namespace brivvo::server
