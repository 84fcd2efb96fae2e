// Serving the dashboard's embedded files.
#include "dashboard.hpp"

#include <algorithm>

namespace kestrova::sandbox {
namespace {

constexpr std::string_view PAGE = "index.html";
constexpr std::string_view DASHBOARD_PATH = "/__sandbox/";

// Everything the page loads comes from the sandbox itself; no inline script or style can run, so
// a text that slipped past escaping still could not execute.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string media_type(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

std::optional<StaticReply> dashboard_file(std::string_view method, std::string_view path) {
  StaticReply reply;
  if (path.empty()) {
    // The page's own links are relative to the folder; the fragment survives the redirect.
    reply.status = 308;
    reply.headers.emplace_back("Location", std::string(DASHBOARD_PATH));
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = DASHBOARD_PATH;
    return reply;
  }
  const std::string_view name = path == "/" ? PAGE : path.substr(1);
  const auto files = web_files();
  const auto found = std::find_if(files.begin(), files.end(), [&](const WebFile& f) { return f.name == name; });
  if (found == files.end()) return std::nullopt;
  if (method != "GET" && method != "HEAD") {
    reply.status = 405;
    reply.headers.emplace_back("Allow", "GET, HEAD");
    reply.content_type = "application/json";
    reply.body = R"({"detail":"Method Not Allowed"})";
    return reply;
  }
  reply.content_type = media_type(name);
  reply.body = found->content;
  reply.headers.emplace_back("Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY));
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  reply.headers.emplace_back("Referrer-Policy", "no-referrer");
  reply.headers.emplace_back("Cache-Control", "no-cache");
  return reply;
}

std::string dashboard_url(int port, std::string_view admin_token) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(DASHBOARD_PATH) +
         "#token=" + std::string(admin_token);
}

}  // namespace kestrova::sandbox
