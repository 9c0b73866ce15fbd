#pragma once
// Pieces of the Prometheus text exposition format 0.0.4.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// "# HELP name help\n# TYPE name type\n".
void AppendHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help);

// A label value with \, " and newline escaped.
void AppendLabelValue(std::string& out, std::string_view value);

// A sample value: integers as such, other numbers in the shortest form that
// reads back to the same double; +Inf, -Inf and NaN spelled as the format
// wants.
void AppendNumber(std::string& out, double v);
void AppendNumber(std::string& out, uint64_t v);

}  // namespace kestrum::metrics
