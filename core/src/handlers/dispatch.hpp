// The tool handlers, one per tool, each checking its arguments and calling one endpoint operation.
#pragma once

#include <kestrova/json.hpp>
#include <kestrova/rest_client.hpp>
#include <kestrova/result.hpp>

// The catalogue row of each tool names its handler; the contract is ToolHandler's.
namespace kestrova::handlers {

[[nodiscard]] Result<Json> ping(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> search_items(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> get_item(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> list_categories(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> get_order(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> get_wallet(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> list_conversations(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> get_messages(const RestClient& client, const Json& args);
/// {"image_ids": [...]}: the ids the service gave the uploaded files.
[[nodiscard]] Result<Json> upload_image(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> publish_item(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> update_item(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> delist_item(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> contact_seller(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> send_message(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> place_order(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> pay_order(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> wallet_withdraw(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> reveal_credential(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> confirm_order(const RestClient& client, const Json& args);
[[nodiscard]] Result<Json> deliver_credential(const RestClient& client, const Json& args);

}  // namespace kestrova::handlers
