// RestClient: the system's only way to the Tarvenna REST API, one method per endpoint.
#pragma once

#include <kestrova/http.hpp>
#include <kestrova/json.hpp>
#include <kestrova/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

/// The base URL used when none is given: the service's HTTPS endpoint with the path "/api".
inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.tarvenna.com/api";

/// One file of an upload.
struct ImageFile {
  std::string file_name;     ///< final path component, invalid UTF-8 replaced by U+FFFD
  BodyPiece content;         ///< the file, opened and read while the upload is sent (or bytes at hand)
  std::string content_type;  ///< guessed from the extension
};

/// The settings of the HTTP client of one operation: its default headers and its time limit.
class HttpClient {
 public:
  HttpClient(std::vector<HttpHeader> default_headers, std::uint64_t timeout_secs)
      : default_headers_(std::move(default_headers)), timeout_secs_(timeout_secs) {}

  /// A request on this client: the method and absolute URL, the default headers, the time limit.
  [[nodiscard]] HttpRequest request(HttpMethod method, std::string url) const;

 private:
  std::vector<HttpHeader> default_headers_;
  std::uint64_t timeout_secs_;
};

/// Holds the base URL and the token; read-only after construction, so one client may serve
/// several threads. Every operation builds its own HttpClient and sends exactly one request.
class RestClient {
 public:
  static constexpr std::uint64_t DEFAULT_TIMEOUT_SECS = 10;
  static constexpr std::uint64_t UPLOAD_TIMEOUT_SECS = 60;

  /// An absent base URL becomes DEFAULT_BASE_URL, an absent token the empty text; given values,
  /// even empty ones, are kept unchanged. Nothing is checked and nothing fails here.
  RestClient(HttpTransport& transport, std::optional<std::string> base_url, std::optional<std::string> token);

  [[nodiscard]] const std::string& base_url() const { return base_url_; }

  /// Default header "accept: */*", plus "authorization: Agent <token>" when the token is not
  /// empty and every byte of that value is a tab or in 0x20-0xFF except 0x7F (else left out).
  [[nodiscard]] HttpClient http_client(std::uint64_t timeout_secs) const;

  /// base_url without its trailing slashes, followed by path; nothing else added or removed.
  [[nodiscard]] std::string endpoint_url(std::string_view path) const;

  /// Sends the request and reads the whole response (ServerError on any transport failure, its
  /// delivery NotSent or Unknown as the failure tells).
  [[nodiscard]] Result<HttpResponse> execute(const HttpRequest& request) const;

  /// execute, then decide_outcome with the not-found kind.
  [[nodiscard]] Result<Json> send_json(const HttpRequest& request, ErrorKind not_found_kind) const;

  // Endpoint operations, named after their tools.
  [[nodiscard]] Result<Json> ping() const;
  [[nodiscard]] Result<Json> search_items(const Json& params) const;
  [[nodiscard]] Result<Json> get_item(std::int64_t item_id) const;
  [[nodiscard]] Result<Json> list_categories() const;
  [[nodiscard]] Result<Json> get_order(std::int64_t order_id) const;
  [[nodiscard]] Result<Json> get_wallet() const;
  [[nodiscard]] Result<Json> list_conversations() const;
  [[nodiscard]] Result<Json> get_messages(std::int64_t conversation_id, const Json& params) const;
  [[nodiscard]] Result<std::vector<std::string>> upload_images(std::vector<ImageFile> files) const;
  [[nodiscard]] Result<Json> publish_item(const Json& body) const;
  [[nodiscard]] Result<Json> update_item(std::int64_t item_id, const Json& body) const;
  [[nodiscard]] Result<Json> delist_item(std::int64_t item_id) const;
  [[nodiscard]] Result<Json> contact_seller(std::int64_t item_id, std::string_view message) const;
  [[nodiscard]] Result<Json> send_message(std::int64_t conversation_id, std::string_view content) const;
  [[nodiscard]] Result<Json> place_order(std::int64_t item_id, std::int64_t quantity) const;
  [[nodiscard]] Result<Json> pay_order(std::int64_t order_id) const;
  [[nodiscard]] Result<Json> wallet_withdraw(double amount) const;
  [[nodiscard]] Result<Json> reveal_credential(std::int64_t order_id) const;
  [[nodiscard]] Result<Json> confirm_order(std::int64_t order_id) const;
  [[nodiscard]] Result<Json> deliver_credential(std::int64_t order_id, const Json& credential) const;

 private:
  HttpTransport* transport_;
  std::string base_url_;
  std::string token_;
};

}  // namespace kestrova
