#include "http/router.h"

namespace kestrum::http {
namespace {

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(i));
      break;
    }
    out.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

void notFound(Context& c) { c.String(404, "404 page not found"); }

void tooLarge(Context& c) {
  c.String(413, "request body too large");
  c.response.close = true;
}

std::string joinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  if (!out.empty() && out.back() == '/' && !path.empty() && path.front() == '/') out.pop_back();
  out.append(path);
  return out;
}

}  // namespace

void Context::Next() {
  ++index_;
  while (handlers_ && index_ < handlers_->size()) {
    (*handlers_)[index_](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = SIZE_MAX / 2; }

bool Context::IsAborted() const { return index_ != SIZE_MAX && index_ >= SIZE_MAX / 2; }

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::string Context::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions opts) {
  HandlersChain chain = middleware_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->Handle(method, joinPath(prefix_, path), std::move(chain), opts);
}

Engine::Engine(int64_t default_body_limit) : default_body_limit_(default_body_limit) { not_found_ = {notFound}; }

void Engine::Use(HandlerFunc middleware) {
  global_.push_back(std::move(middleware));
  not_found_ = global_;
  not_found_.push_back(notFound);
}

void Engine::Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions opts) {
  auto r = std::make_unique<Route>();
  r->method = std::string(method);
  r->pattern = std::string(path);
  r->id = routes_.size();
  r->segments = splitPath(path);
  r->chain = global_;
  for (auto& h : handlers) r->chain.push_back(std::move(h));
  r->opts = opts;
  routes_.push_back(std::move(r));
}

// Among the routes that match, literal segments win over parameters, and
// parameters over a catch-all, segment by segment from the left.
const Engine::Route* Engine::find(std::string_view method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path[0] != '/') return nullptr;
  const std::vector<std::string> segs = splitPath(path);
  const Route* best = nullptr;
  std::vector<int> best_rank;
  std::vector<std::pair<std::string, std::string>> best_params;
  for (const auto& r : routes_) {
    if (r->method != method) continue;
    std::vector<int> rank;
    std::vector<std::pair<std::string, std::string>> ps;
    bool ok = true;
    size_t i = 0;
    for (; i < r->segments.size(); ++i) {
      const std::string& pat = r->segments[i];
      if (!pat.empty() && pat[0] == '*') {
        if (i >= segs.size()) { ok = false; break; }
        // The rest of the path, with its leading slash.
        size_t pos = 0;
        for (size_t k = 0; k < i; ++k) pos = path.find('/', pos + 1);
        ps.emplace_back(pat.substr(1), std::string(path.substr(pos == std::string_view::npos ? path.size() : pos)));
        rank.push_back(0);
        i = segs.size();
        break;
      }
      if (i >= segs.size()) { ok = false; break; }
      if (!pat.empty() && pat[0] == ':') {
        if (segs[i].empty()) { ok = false; break; }
        ps.emplace_back(pat.substr(1), segs[i]);
        rank.push_back(1);
      } else if (pat == segs[i]) {
        rank.push_back(2);
      } else {
        ok = false;
        break;
      }
    }
    if (!ok || i != segs.size()) continue;
    if (!best || rank > best_rank) {
      best = r.get();
      best_rank = std::move(rank);
      best_params = std::move(ps);
    }
  }
  if (best && params) *params = std::move(best_params);
  return best;
}

RouteMatch Engine::Match(std::string_view method, std::string_view path) const {
  RouteMatch m;
  if (const Route* r = find(method, path, &m.params)) {
    m.kind = RouteMatch::kRoute;
    m.chain = &r->chain;
    m.route = r;
    m.body_limit = r->opts.body_limit >= 0 ? r->opts.body_limit : default_body_limit_;
    m.oversize_to_handler = r->opts.oversize_to_handler;
    m.stream_body = r->opts.stream_body;
    m.exec = r->opts.stream_body ? Exec::kPool : r->opts.exec;
    return m;
  }
  m.params.clear();
  if (path.size() > 1) {
    std::string other(path);
    if (other.back() == '/') other.pop_back();
    else other.push_back('/');
    if (find(method, other, nullptr)) {
      m.kind = RouteMatch::kRedirect;
      m.redirect_to = other;
      return m;
    }
  }
  m.kind = RouteMatch::kNotFound;
  m.body_limit = default_body_limit_;
  return m;
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(static_cast<const RouteInfo&>(*r));
  return out;
}

void Engine::Serve(const RouteMatch& match, Request& req, Response& res) const {
  Context c(req, res);
  c.params_ = match.params;
  c.route_ = match.kind == RouteMatch::kRoute ? match.route : nullptr;
  if (match.kind == RouteMatch::kRoute && req.body_too_large && !match.oversize_to_handler) {
    HandlersChain refuse = global_;
    refuse.push_back(tooLarge);
    c.handlers_ = &refuse;
    c.Next();
    return;
  }
  c.handlers_ = match.kind == RouteMatch::kRoute ? match.chain : &not_found_;
  c.Next();
}

}  // namespace kestrum::http
