/*
 * Turns a method and decoded path into a route and runs the handlers for it. Registration flattens
 * global middleware, group middleware and handlers into one chain per route, so serving needs no
 * merging. A request goes through Match, then Admit for the gates, OpenBody where the route takes
 * its body as it arrives, and Serve. A refusal before the chain still passes through the global
 * middleware. Matches hold pointers into the route table, so the engine must outlive them and stay
 * unchanged while they are used.
 */
#include "http/router.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "util/log.h"

namespace kestrum::http {
namespace {

// The most segments a route's pattern may have.
constexpr size_t kMaxSegments = 16;

// The leading slash is dropped but a trailing one counts: "/a/b" gives a, b while "/a/b/" gives a,
// b and an empty segment, and "/" gives one empty segment. That is why the two spellings are
// different routes.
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

// Drops one slash when both sides have it, so "/api/" and "/x" give "/api/x". It adds none when
// both lack it.
std::string joinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  if (!out.empty() && out.back() == '/' && !path.empty() && path.front() == '/') out.pop_back();
  out.append(path);
  return out;
}

}  // namespace

// A handler that calls Next runs the rest inside its own call; index_ is then past the end, so the
// outer loop stops too. A handler that merely returns does not end the chain, because the loop
// moves on to the next one; that takes Abort.
void Context::Next() {
  ++index_;
  while (handlers_ && index_ < handlers_->size()) {
    (*handlers_)[index_](*this);
    ++index_;
  }
}

// Half the range lies beyond the end of any chain, yet leaves room for the increments of the loops
// still unwinding, which would wrap to 0 if index_ were SIZE_MAX.
void Context::Abort() { index_ = SIZE_MAX / 2; }

bool Context::IsAborted() const { return index_ != SIZE_MAX && index_ >= SIZE_MAX / 2; }

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void Context::Set(std::string key, std::string value) {
  for (auto& [k, v] : request.context) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  request.context.emplace_back(std::move(key), std::move(value));
}

std::string Context::Get(std::string_view key) const {
  for (const auto& [k, v] : request.context)
    if (k == key) return v;
  return {};
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions opts) {
  HandlersChain chain = middleware_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  // The group's gates go in front, so a route's own gates can rely on what the group's put into
  // the context.
  opts.gates.insert(opts.gates.begin(), gates_.begin(), gates_.end());
  engine_->Handle(method, joinPath(prefix_, path), std::move(chain), opts);
}

Engine::Engine(int64_t default_body_limit) : default_body_limit_(default_body_limit) { not_found_ = {notFound}; }

void Engine::Use(HandlerFunc middleware) {
  global_.push_back(std::move(middleware));
  // Rebuilt on each call so that the 404 handler stays last, behind the middleware added so far.
  not_found_ = global_;
  not_found_.push_back(notFound);
}

void Engine::Handle(std::string_view method, std::string_view path, HandlersChain handlers, RouteOptions opts) {
  auto r = std::make_unique<Route>();
  r->method = std::string(method);
  r->pattern = std::string(path);
  r->id = routes_.size();
  r->segments = splitPath(path);
  // find keeps ranks and parameters in arrays of this size and writes at most one of each per
  // pattern segment, so this check keeps it within bounds.
  if (r->segments.size() > kMaxSegments) throw std::logic_error("route pattern with too many segments: " + r->pattern);
  r->chain = global_;
  for (auto& h : handlers) r->chain.push_back(std::move(h));
  r->opts = opts;
  routes_.push_back(std::move(r));
}

// Among the routes that match, literal segments win over parameters, and
// parameters over a catch-all, segment by segment from the left. Runs for
// every request, so the path is looked at in place: no segment, rank or
// parameter is copied until the best route is known.
const Engine::Route* Engine::find(std::string_view method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path[0] != '/') return nullptr;
  // The path's segments as splitPath gives them; past kMaxSegments only
  // their number is kept (no pattern is that long, see Handle).
  std::array<std::string_view, kMaxSegments> segs;
  size_t nsegs = 0;
  for (size_t i = 1;;) {
    const size_t slash = path.find('/', i);
    const std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (nsegs < kMaxSegments) segs[nsegs] = seg;
    ++nsegs;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  struct Candidate {
    std::array<int8_t, kMaxSegments> rank{};
    size_t rank_len = 0;
    std::array<std::pair<std::string_view, std::string_view>, kMaxSegments> params;
    size_t nparams = 0;
  };
  Candidate best_c, cur;
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r->method != method) continue;
    cur.rank_len = 0;
    cur.nparams = 0;
    bool ok = true;
    size_t i = 0;
    for (; i < r->segments.size(); ++i) {
      const std::string& pat = r->segments[i];
      if (!pat.empty() && pat[0] == '*') {
        if (i >= nsegs) { ok = false; break; }
        // The rest of the path, with its leading slash.
        size_t pos = 0;
        for (size_t k = 0; k < i; ++k) pos = path.find('/', pos + 1);
        cur.params[cur.nparams++] = {std::string_view(pat).substr(1),
                                     path.substr(pos == std::string_view::npos ? path.size() : pos)};
        cur.rank[cur.rank_len++] = 0;
        i = nsegs;
        break;
      }
      if (i >= nsegs) { ok = false; break; }
      if (!pat.empty() && pat[0] == ':') {
        // A parameter needs at least one character: "/media/:id" does not match "/media/".
        if (segs[i].empty()) { ok = false; break; }
        cur.params[cur.nparams++] = {std::string_view(pat).substr(1), segs[i]};
        cur.rank[cur.rank_len++] = 1;
      } else if (pat == segs[i]) {
        cur.rank[cur.rank_len++] = 2;
      } else {
        ok = false;
        break;
      }
    }
    if (!ok || i != nsegs) continue;
    // For "/media/new" the pattern "/media/:id" ranks 2,1 and "/media/new" ranks 2,2, so the
    // literal wins. The comparison is strict: of two equally ranked routes the one registered
    // first stays.
    if (!best || std::lexicographical_compare(best_c.rank.begin(), best_c.rank.begin() + best_c.rank_len,
                                              cur.rank.begin(), cur.rank.begin() + cur.rank_len)) {
      best = r.get();
      std::swap(best_c, cur);
    }
  }
  if (best && params) {
    params->clear();
    for (size_t k = 0; k < best_c.nparams; ++k)
      params->emplace_back(std::string(best_c.params[k].first), std::string(best_c.params[k].second));
  }
  return best;
}

RouteMatch Engine::Match(std::string_view method, std::string_view path) const {
  RouteMatch m;
  if (const Route* r = find(method, path, &m.params)) {
    m.kind = RouteMatch::kRoute;
    m.chain = &r->chain;
    m.route = r;
    // Zero is a real limit here; only a negative value falls back to the default.
    m.body_limit = r->opts.body_limit >= 0 ? r->opts.body_limit : default_body_limit_;
    m.oversize_to_handler = r->opts.oversize_to_handler;
    m.open_body = r->opts.open_body ? &r->opts.open_body : nullptr;
    m.gated = !r->opts.gates.empty();
    m.exec = r->opts.open_body ? Exec::kPool : r->opts.exec;
    return m;
  }
  m.params.clear();
  // "/" is left out because removing its slash would leave an empty path. The other spelling must
  // match under the same method, otherwise the answer is a 404.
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

void Engine::prepare(Context& c, const RouteMatch& match) const {
  c.params_ = match.params;
  c.route_ = match.kind == RouteMatch::kRoute ? match.route : nullptr;
}

// The refusal becomes the last handler behind the global middleware, so a middleware that aborts
// keeps it from being written. The lambda refers to the parameter, which lives until Next returns.
void Engine::answerEarly(const RouteMatch& match, Request& req, Response& res, Response refusal) const {
  res = Response{};
  Context c(req, res);
  prepare(c, match);
  const HandlersChain chain = [&] {
    HandlersChain out = global_;
    out.push_back([&refusal](Context& rc) {
      // Middleware may have set headers of its own already (CORS): the
      // refusal's join them.
      for (const auto& [k, v] : refusal.headers.fields()) rc.response.headers.Set(k, v);
      rc.response.status = refusal.status;
      rc.response.body = std::move(refusal.body);
      rc.response.stream = std::move(refusal.stream);
      rc.response.delay = refusal.delay;
    });
    return out;
  }();
  c.handlers_ = &chain;
  c.Next();
}

bool Engine::Admit(const RouteMatch& match, Request& req, Response& res) const {
  // Set before the gates run and kept when one refuses, so Serve does not run them twice. A false
  // return is therefore final: res holds the answer and Serve must not follow.
  req.admitted = true;
  if (match.kind != RouteMatch::kRoute || !match.gated) return true;
  const auto& gates = static_cast<const Route*>(match.route)->opts.gates;
  // Gates write here and not into res, so what they wrote is dropped when they all let the request
  // through. Values they Set live in the request and remain.
  Response refusal;
  Context c(req, refusal);
  c.route_ = match.route;  // gates look at the head alone: no parameters
  for (const Gate& gate : gates) {
    if (!gate(c)) {
      answerEarly(match, req, res, std::move(refusal));
      return false;
    }
  }
  return true;
}

std::unique_ptr<BodySink> Engine::OpenBody(const RouteMatch& match, Request& req, Response& res) const {
  Response refusal;
  Context c(req, refusal);
  prepare(c, match);
  std::unique_ptr<BodySink> sink;
  // The opener runs outside the chain, so no middleware can catch what it throws. Anything it had
  // written is replaced by a bare 500.
  try {
    sink = (*match.open_body)(c);
  } catch (const std::exception& e) {
    refusal = Response{};
    refusal.status = 500;
    sink.reset();
    log::Printf("[Recovery] {} {} panic recovered:\n{}", req.method, req.path, e.what());
  } catch (...) {
    refusal = Response{};
    refusal.status = 500;
    sink.reset();
    log::Printf("[Recovery] {} {} panic recovered:\nunknown failure", req.method, req.path);
  }
  if (!sink) answerEarly(match, req, res, std::move(refusal));
  return sink;
}

void Engine::Serve(const RouteMatch& match, Request& req, Response& res) const {
  if (!req.admitted && !Admit(match, req, res)) return;
  Context c(req, res);
  prepare(c, match);
  // Only global middleware runs before the 413; the group's middleware and the handler are
  // skipped.
  if (match.kind == RouteMatch::kRoute && req.body_too_large && !match.oversize_to_handler) {
    HandlersChain refuse = global_;
    refuse.push_back(tooLarge);
    c.handlers_ = &refuse;
    c.Next();
    return;
  }
  // A route's chain already starts with the global middleware. Whatever is not kRoute gets the 404
  // chain, kRedirect included, so redirects have to be answered before Serve is called.
  c.handlers_ = match.kind == RouteMatch::kRoute ? match.chain : &not_found_;
  c.Next();
}

}  // namespace kestrum::http
