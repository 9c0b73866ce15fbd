/*
 * Appends the building blocks of the text format to a string the caller owns, so a page grows in
 * place without temporary strings. Only label values are escaped; names, types and help texts are
 * written as given.
 */
#include "metrics/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace kestrum::metrics {

void AppendHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void AppendLabelValue(std::string& out, std::string_view value) {
  out.push_back('"');
  for (char c : value) {
    // Each input character is looked at once, so the backslashes added here are not escaped again.
    if (c == '\\') out.append("\\\\");
    else if (c == '"') out.append("\\\"");
    else if (c == '\n') out.append("\\n");
    else out.push_back(c);
  }
  out.push_back('"');
}

void AppendNumber(std::string& out, double v) {
  // Handled before to_chars, which would spell these "nan" and "inf".
  if (std::isnan(v)) { out.append("NaN"); return; }
  if (std::isinf(v)) { out.append(v > 0 ? "+Inf" : "-Inf"); return; }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendNumber(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace kestrum::metrics
