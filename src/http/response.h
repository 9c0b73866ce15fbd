#pragma once
// The answer a chain builds. Nothing is sent until the whole chain has run,
// so middleware may still change status and headers afterwards.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/request.h"

namespace kestrum::http {

// A body that is streamed rather than held in memory: a sequence of literal
// pieces and byte ranges of one open file. The server writes it in slices.
struct StreamBody {
  struct Piece {
    std::string literal;   // written as is when length < 0
    int64_t offset = 0;    // file range, when length >= 0
    int64_t length = -1;
  };
  int fd = -1;             // owned: closed when the body is destroyed
  std::vector<Piece> pieces;
  int64_t size = 0;        // sum of every piece's bytes

  StreamBody() = default;
  StreamBody(const StreamBody&) = delete;
  StreamBody& operator=(const StreamBody&) = delete;
  ~StreamBody();
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::shared_ptr<StreamBody> stream;  // when set, replaces body
  bool close = false;                  // close the connection after this answer
  // The server holds the answer back this long before writing it, on the
  // connection's io thread: no thread of the pool waits meanwhile.
  std::chrono::milliseconds delay{0};

  void SetBody(int code, std::string content_type, std::string text) {
    status = code;
    headers.Set("Content-Type", std::move(content_type));
    body = std::move(text);
    stream.reset();
  }
};

}  // namespace kestrum::http
