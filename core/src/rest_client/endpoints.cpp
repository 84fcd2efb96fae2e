// Placeholder until the endpoint operations land.
#include <kestrova/rest_client.hpp>

namespace kestrova {
namespace {
Result<Json> not_yet() { return std::unexpected(ApiError::platform_error()); }
}  // namespace

Result<Json> RestClient::ping() const { return not_yet(); }
Result<Json> RestClient::search_items(const Json&) const { return not_yet(); }
Result<Json> RestClient::get_item(std::int64_t) const { return not_yet(); }
Result<Json> RestClient::list_categories() const { return not_yet(); }
Result<Json> RestClient::get_order(std::int64_t) const { return not_yet(); }
Result<Json> RestClient::get_wallet() const { return not_yet(); }
Result<Json> RestClient::list_conversations() const { return not_yet(); }
Result<Json> RestClient::get_messages(std::int64_t, const Json&) const { return not_yet(); }
Result<Json> RestClient::publish_item(const Json&) const { return not_yet(); }
Result<Json> RestClient::update_item(std::int64_t, const Json&) const { return not_yet(); }
Result<Json> RestClient::delist_item(std::int64_t) const { return not_yet(); }
Result<Json> RestClient::contact_seller(std::int64_t, std::string_view) const { return not_yet(); }
Result<Json> RestClient::send_message(std::int64_t, std::string_view) const { return not_yet(); }
Result<Json> RestClient::place_order(std::int64_t, std::int64_t) const { return not_yet(); }
Result<Json> RestClient::pay_order(std::int64_t) const { return not_yet(); }
Result<Json> RestClient::wallet_withdraw(double) const { return not_yet(); }
Result<Json> RestClient::reveal_credential(std::int64_t) const { return not_yet(); }
Result<Json> RestClient::confirm_order(std::int64_t) const { return not_yet(); }
Result<Json> RestClient::deliver_credential(std::int64_t, const Json&) const { return not_yet(); }

}  // namespace kestrova
