#include "util/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace kestrum::log {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> instance = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("kestrum", sink);
    l->set_pattern("%Y/%m/%d %H:%M:%S %v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return instance;
}

}  // namespace

void Init() { (void)logger(); }

void Line(std::string_view msg) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  logger()->info(msg);
}

void Fatal(std::string_view msg) {
  Line(msg);
  logger()->flush();
  std::fflush(stderr);
  _exit(1);
}

}  // namespace kestrum::log
