#include "http/form.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include <exception>

#include "http/multipart.h"

namespace kestrum::http {

std::string Form::Value(std::string_view name) const {
  for (const auto& [k, v] : values_)
    if (k == name) return v;
  return {};
}

const FormFile* Form::File(std::string_view name) const {
  for (const auto& [k, f] : files_)
    if (k == name) return &f;
  return nullptr;
}

namespace {

std::string_view mediaType(std::string_view content_type) {
  std::string_view m = content_type.substr(0, content_type.find(';'));
  while (!m.empty() && (m.front() == ' ' || m.front() == '\t')) m.remove_prefix(1);
  while (!m.empty() && (m.back() == ' ' || m.back() == '\t')) m.remove_suffix(1);
  return m;
}

Result<Form> parseURLEncoded(std::string_view view) {
  // Boost.URL 1.81's parse_query and params_view measure the text they
  // return with strlen on its first byte, not with the length given: a view
  // that is not followed by a NUL is read past its end (and one followed by
  // more text is read as far as that text goes). A NUL-terminated copy makes
  // the two lengths agree; the grammar refuses a raw NUL inside.
  const std::string body(view);
  // Validate first: parse_query does not throw, the decoding view would.
  auto parsed = boost::urls::parse_query(boost::urls::string_view(body.data(), body.size()));
  if (!parsed) return {{}, Error("urlencoded: " + parsed.error().message())};
  Form form;
  try {
    boost::urls::params_view params(boost::urls::string_view(body.data(), body.size()),
                                    boost::urls::encoding_opts(/*space_as_plus=*/true));
    for (auto p : params) {
      if (p.key.empty() && !p.has_value) continue;  // "a=1&&b=2"
      form.AddValue(std::move(p.key), std::move(p.value));
    }
  } catch (const std::exception& e) {
    return {{}, Error(std::string("urlencoded: ") + e.what())};
  }
  return {std::move(form), {}};
}

}  // namespace

Result<Form> ParseFormBody(std::string_view content_type, std::string_view body) {
  std::string_view media = mediaType(content_type);
  if (EqualsIgnoreCase(media, "application/x-www-form-urlencoded")) return parseURLEncoded(body);
  if (!EqualsIgnoreCase(media, "multipart/form-data")) return {{}, Error("form: not a form content type")};
  auto parts = ParseMultipart(content_type, body);
  if (!parts.ok()) return {{}, parts.error};
  Form form;
  for (auto& part : parts.value) {
    if (part.is_file)
      form.AddFile(std::move(part.name),
                   FormFile{std::move(part.filename), std::move(part.content_type), std::move(part.data)});
    else
      form.AddValue(std::move(part.name), std::move(part.data));
  }
  return {std::move(form), {}};
}

Form ParseForm(const Request& req) {
  auto form = ParseFormBody(req.headers.Get("Content-Type"), req.body);
  if (!form.ok()) return {};
  return std::move(form.value);
}

}  // namespace kestrum::http
