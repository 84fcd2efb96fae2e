// The libcurl transport: one easy handle per request, set so that only the request's own headers,
// the Host line and the body framing reach the wire.
#include <kestrova/http.hpp>

#include "rest_client/tls_roots.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {
namespace {

constexpr long MAX_REDIRECTS = 10;
constexpr const char* ALLOWED_PROTOCOLS = "http,https";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// How far the exchange got before it failed.
enum class Stage {
  NoStatusLine,     ///< nothing that reads as an HTTP/1.x status line arrived
  BeforeFinalHead,  ///< a status line arrived (maybe of a redirect), the final head did not end
  InBody,           ///< the final head ended: the body was being read
};

// The one place where libcurl's codes become transport failures.
TransportFailure failure_of(CURLcode code, Stage stage) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The URL was checked before sending: this is either a redirect to another scheme or a
      // reply without a status line, which libcurl calls HTTP/0.9 and refuses.
      return stage == Stage::NoStatusLine ? TransportFailure::BrokenResponse : TransportFailure::BadUrl;
    case CURLE_URL_MALFORMAT: return TransportFailure::BadUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY: return TransportFailure::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return stage == Stage::InBody ? TransportFailure::BrokenResponse : TransportFailure::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return TransportFailure::Tls;
    case CURLE_OPERATION_TIMEDOUT: return TransportFailure::Timeout;
    case CURLE_TOO_MANY_REDIRECTS: return TransportFailure::TooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_RANGE_ERROR: return TransportFailure::BrokenResponse;
    default: return TransportFailure::Other;
  }
}

// What the callbacks collect: the headers and body of the latest response only.
struct Reception {
  std::vector<HttpHeader> headers;
  std::string body;
  long status = 0;
  bool head_complete = false;  ///< the head of the response curl will return has ended
  bool out_of_memory = false;
};

bool is_status_line(std::string_view line) {
  return line.starts_with("HTTP/");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

long status_of(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (const char c : status_line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// A redirect that curl follows: its head is not the final one.
bool is_followed_redirect(const Reception& r) {
  return r.status >= 300 && r.status < 400 && r.status != 304 && find_header(r.headers, "location").has_value();
}

// curl hands over every head it reads: interim 1xx answers and the redirects it follows come
// before the final one. Each status line starts afresh, so nothing of an earlier response (a
// Retry-After on a 302, say) is taken for the final response's.
void take_header_line(Reception& r, std::string_view line) {
  if (is_status_line(line)) {
    r.headers.clear();
    r.body.clear();
    r.status = status_of(line);
    r.head_complete = false;
    return;
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    r.head_complete = r.status >= 200 && !is_followed_redirect(r);
    return;
  }
  if (r.head_complete) return;  // trailers after a chunked body are not headers of the response
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    r.headers.back().value += ' ';
    r.headers.back().value += content;
    return;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return;
  r.headers.push_back({std::string(content.substr(0, colon)), std::string(trim(content.substr(colon + 1)))});
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& reception = *static_cast<Reception*>(user);
  try {
    take_header_line(reception, std::string_view(data, size * count));
  } catch (const std::bad_alloc&) {
    reception.out_of_memory = true;
    return 0;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& reception = *static_cast<Reception*>(user);
  try {
    reception.body.append(data, size * count);
  } catch (const std::bad_alloc&) {
    reception.out_of_memory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void*) noexcept {
  return trust_built_in_roots(static_cast<SSL_CTX*>(ssl_context)) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

CURLcode global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

// The lower-case scheme of an absolute URL, or nothing when the text is not one. No scheme is
// guessed: "example.com/api" is not a URL here.
std::optional<std::string> scheme_of(const std::string& url) {
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  const std::unique_ptr<char, CurlTextDeleter> owned(scheme);
  return std::string(scheme);
}

// libcurl reads every proxy variable except the upper-case HTTP_PROXY (a guard for CGI programs,
// where that name carries a request header). This is no CGI program: HTTP_PROXY serves http
// URLs when http_proxy is absent. libcurl still applies NO_PROXY to a proxy set this way.
std::optional<std::string> upper_case_http_proxy(std::string_view scheme) {
  if (scheme != "http" || std::getenv("http_proxy") != nullptr) return std::nullopt;
  const char* proxy = std::getenv("HTTP_PROXY");
  if (proxy == nullptr || *proxy == '\0') return std::nullopt;
  return std::string(proxy);
}

// A header line as curl takes it: "name: value", or "name;" for an empty value ("name:" would
// remove the header instead).
std::string header_line(const HttpHeader& header) {
  return header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
}

bool append(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// The request's headers, plus the entries that stop curl from adding its own: no Accept unless
// given, no "Expect: 100-continue" (and its wait), no form content type on a bodiless POST.
std::optional<HeaderList> header_list(const HttpRequest& request, bool sends_body) {
  HeaderList list;
  for (const auto& header : request.headers) {
    if (!append(list, header_line(header))) return std::nullopt;
  }
  if (!find_header(request.headers, "accept") && !append(list, "Accept:")) return std::nullopt;
  if (!append(list, "Expect:")) return std::nullopt;
  if (sends_body && !find_header(request.headers, "content-type")) {
    const std::string line = (request.body && !request.content_type.empty()) ? "content-type: " + request.content_type
                                                                             : std::string("Content-Type:");
    if (!append(list, line)) return std::nullopt;
  }
  return list;
}

long timeout_ms(std::uint64_t timeout_secs) {
  constexpr std::uint64_t MAX_SECS = static_cast<std::uint64_t>(LONG_MAX) / 1000;
  // 0 would mean "no limit at all" to libcurl; the shortest real limit is the faithful reading.
  return std::max(1L, static_cast<long>(std::min(timeout_secs, MAX_SECS) * 1000));
}

class CurlTransport final : public HttpTransport {
 public:
  std::expected<HttpResponse, TransportFailure> send(const HttpRequest& request) override {
    if (global_init() != CURLE_OK) return std::unexpected(TransportFailure::Other);
    const auto scheme = scheme_of(request.url);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::unexpected(TransportFailure::BadUrl);

    const EasyHandle easy(curl_easy_init());
    if (!easy) return std::unexpected(TransportFailure::Other);
    CURL* h = easy.get();

    const bool sends_body =
        request.body.has_value() || request.method == HttpMethod::Post || request.method == HttpMethod::Put;
    auto headers = header_list(request, sends_body);
    if (!headers) return std::unexpected(TransportFailure::Other);
    const auto proxy = upper_case_http_proxy(*scheme);
    Reception reception;
    const std::string method(method_name(request.method));
    const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");

    CURLcode set = CURLE_OK;
    const auto option = [&set](CURLcode rc) {
      if (set == CURLE_OK) set = rc;
    };
    option(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
    option(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS));
    option(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS));
    option(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    option(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    option(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms(request.timeout_secs)));
    // libcurl keeps custom Authorization headers to the first host, port and scheme on redirects.
    option(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    option(curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS));
    option(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get()));
    option(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    // Trust only the built-in roots: Debian's libcurl would otherwise load the system bundle.
    option(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr));
    option(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
    option(curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr));
    option(curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr));
    option(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    option(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    option(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context));
    option(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
    option(curl_easy_setopt(h, CURLOPT_HEADERDATA, &reception));
    option(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
    option(curl_easy_setopt(h, CURLOPT_WRITEDATA, &reception));
    if (proxy) option(curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str()));
    if (sends_body) {
      option(curl_easy_setopt(h, CURLOPT_POST, 1L));
      option(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
      option(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()));
    } else {
      option(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    }
    if (request.method != HttpMethod::Post && (sends_body || request.method != HttpMethod::Get))
      option(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
    if (set != CURLE_OK) return std::unexpected(TransportFailure::Other);

    const CURLcode done = curl_easy_perform(h);
    if (reception.out_of_memory) return std::unexpected(TransportFailure::Other);
    if (done != CURLE_OK) {
      const Stage stage = reception.head_complete ? Stage::InBody
                          : reception.status != 0 ? Stage::BeforeFinalHead
                                                  : Stage::NoStatusLine;
      return std::unexpected(failure_of(done, stage));
    }

    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 100 || status > 999)
      return std::unexpected(TransportFailure::BrokenResponse);
    return HttpResponse{static_cast<std::uint16_t>(status), std::move(reception.headers), std::move(reception.body)};
  }
};

}  // namespace

std::unique_ptr<HttpTransport> make_curl_transport() {
  return std::make_unique<CurlTransport>();
}

}  // namespace kestrova
