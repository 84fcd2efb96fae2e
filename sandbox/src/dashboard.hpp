// The dashboard's files (page, script, style sheet, API description), built into the program from
// sandbox/web. They carry no data: every figure the page shows comes from the admin API, which
// demands the admin token, so the files themselves are served without it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::sandbox {

/// One file of sandbox/web as built into the program.
struct WebFile {
  std::string_view name;
  std::string_view content;
};

/// Every embedded file (generated at build time).
[[nodiscard]] std::span<const WebFile> web_files();

/// A static reply: status, headers, media type and body.
struct StaticReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string_view body;
};

/// The reply for `method` on `path` below /__sandbox ("" or "/" is the page) when `path` names one of
/// the dashboard's files; nothing otherwise.
[[nodiscard]] std::optional<StaticReply> dashboard_file(std::string_view method, std::string_view path);

/// The dashboard's address with the admin token in the fragment (which browsers never send).
[[nodiscard]] std::string dashboard_url(int port, std::string_view admin_token);

}  // namespace kestrova::sandbox
