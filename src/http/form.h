#pragma once
// Form fields of a request body: multipart/form-data or
// application/x-www-form-urlencoded. Only the body is read, never the query
// string. A body of another content type, or one that is malformed in any
// way, gives an empty form, so handlers see every field as absent.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "util/result.h"

namespace kestrum::http {

// An uploaded file part. filename and content_type are as the client sent
// them and untrusted.
struct FormFile {
  std::string filename;
  std::string content_type;
  std::string data;
};

// The decoded fields of one body, in body order. Plain fields and file parts
// are kept apart: a file part is never a value and a value never a file.
// A const Form may be read from several threads.
class Form {
 public:
  // The first value of the field, "" when absent.
  std::string Value(std::string_view name) const;
  // The first file part of that name, nullptr when absent. The pointer lives
  // as long as the form.
  const FormFile* File(std::string_view name) const;

  bool empty() const { return values_.empty() && files_.empty(); }

  void AddValue(std::string name, std::string value) { values_.emplace_back(std::move(name), std::move(value)); }
  void AddFile(std::string name, FormFile file) { files_.emplace_back(std::move(name), std::move(file)); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::pair<std::string, FormFile>> files_;
};

// Decodes body by content_type. A content type other than the two form
// types is an error, and so is a malformed body: a multipart body that the
// parser refuses (see http/multipart.h), or a URL-encoded body that is not a
// valid query (a bad %XX escape, or a character such as a blank, a quote or a
// raw non-ASCII byte that must travel escaped). '+' decodes as a blank.
Result<Form> ParseFormBody(std::string_view content_type, std::string_view body);

// The form of the request's body; empty on any error.
Form ParseForm(const Request& req);

}  // namespace kestrum::http
