#pragma once
// The sha-256 member of an integrity field (Content-Digest, Repr-Digest):
// a structured-field dictionary whose members name an algorithm and carry
// the digest as a byte sequence, e.g. "sha-256=:<base64>:".

#include <string_view>

#include "http/request.h"
#include "util/sha256.h"

namespace kestrum::http {

struct DigestField {
  enum Kind {
    kNone,       // no field, or only other algorithms named
    kSha256,     // digest holds the sha-256 member's value
    kMalformed,  // not a dictionary, or a sha-256 member that is not 32 bytes
  };
  Kind kind = kNone;
  util::Sha256Digest digest{};
};

// Parses one field value (lines of the same field already joined by ", ").
DigestField ParseDigestField(std::string_view value);

// Every line of the named field of req, joined and parsed; kNone when the
// request has none.
DigestField RequestDigest(const Request& req, std::string_view name);

}  // namespace kestrum::http
