// The 20 tools agents may use, in registry order: texts, scopes, tiers, effects, limits, parameter
// schemas and handlers.
#include "registry/tool_catalogue.hpp"

#include "handlers/dispatch.hpp"

namespace kestrova::registry {
namespace {

// Schemas are JSON text so that number kinds read as written: 20 stays an integer, 0.01 a double.
// Member order inside the text does not matter; the JSON value sorts keys. Every schema closes its
// list (additionalProperties false): an argument a tool does not take is refused, never dropped.
constexpr std::string_view NO_PARAMETERS = R"j({"type":"object","properties":{},"additionalProperties":false})j";

// confirmed_by names the reading tool that shows whether a call took effect when its answer was
// lost. No reading tool lists orders or uploaded images, so place_order and upload_image name none.
constexpr std::string_view PAY_ORDER_LIMITS[] = {"per_tx_limit", "balance_limit"};
// A row's sandbox_limits is a span, which owns nothing, so the names need an array of their own
// that outlives the row. At namespace scope it has static storage, which also lets the constexpr
// table below hold a pointer to it. Rows without sandbox limits leave the member out and get an
// empty span.
constexpr std::string_view WALLET_WITHDRAW_LIMITS[] = {"per_tx_limit", "daily_spend"};

// Members left out take ToolRow's defaults, so a row without an effect counts as Irreversible, the
// strictest reading. Designated initializers must follow the order in which ToolRow declares its
// members. Adjacent raw strings join into one JSON text, so commas and braces must add up across
// the pieces: in get_item the item_id piece ends in two braces, the first closing the parameter
// and the second closing properties, before required follows. Inside a raw string a backslash
// before a quote stays in the text, where JSON reads the pair as an escaped quote.
constexpr ToolRow TOOLS[] = {
    {.name = "ping",
     .description = "Connectivity check. Returns 'pong' and backend health status.",
     .scope = "items:read",
     .tier = 0,
     .effect = Effect::Reads,
     .schema = NO_PARAMETERS,
     .handler = handlers::ping},

    {.name = "search_items",
     .description = "Search items listed on Tarvenna. Supports keyword + category + price range filtering. "
                    "Results include trust_score (may be null until computed) — when present, prefer items "
                    "with a higher trust_score.",
     .scope = "items:read",
     .tier = 1,
     .effect = Effect::Reads,
     .schema =
         R"j({"type":"object","properties":{)j"
         R"j("category_id":{"type":"integer","description":"Filter by category ID"},)j"
         R"j("limit":{"type":"integer","default":20,"maximum":100},)j"
         R"j("max_price":{"type":"number","description":"Maximum price (CNY)"},)j"
         R"j("min_price":{"type":"number","description":"Minimum price (CNY)"},)j"
         R"j("q":{"type":"string","description":"Search keywords"},)j"
         R"j("sort":{"type":"string","enum":["newest","price_asc","price_desc"],"default":"newest"}},"additionalProperties":false})j",
     .handler = handlers::search_items},

    {.name = "get_item",
     .description = "Get detailed information about a specific item including seller info, trust_score, and "
                    "structured attributes.",
     .scope = "items:read",
     .tier = 1,
     .effect = Effect::Reads,
     .schema = R"j({"type":"object","properties":{)j"
               R"j("item_id":{"type":"integer","description":"Item ID"}},)j"
               R"j("required":["item_id"],"additionalProperties":false})j",
     .handler = handlers::get_item},

    {.name = "list_categories",
     .description = "List all available item categories on Tarvenna.",
     .scope = "items:read",
     .tier = 1,
     .effect = Effect::Reads,
     .schema = NO_PARAMETERS,
     .handler = handlers::list_categories},

    {.name = "get_order",
     .description = "Get the current status and details of one of your orders (state, price, shipping, "
                    "settlement).",
     .scope = "orders:read",
     .tier = 1,
     .effect = Effect::Reads,
     .schema = R"j({"type":"object","properties":{)j"
               R"j("order_id":{"type":"integer","description":"Order ID"}},)j"
               R"j("required":["order_id"],"additionalProperties":false})j",
     .handler = handlers::get_order},

    {.name = "get_wallet",
     .description = "Get the current user's wallet balance and recent transactions.",
     .scope = "payment:spend",
     .tier = 1,
     .effect = Effect::Reads,
     .schema = NO_PARAMETERS,
     .handler = handlers::get_wallet},

    {.name = "list_conversations",
     .description = "List the current user's message conversations with other users.",
     .scope = "messages:read",
     .tier = 1,
     .effect = Effect::Reads,
     .schema = NO_PARAMETERS,
     .handler = handlers::list_conversations},

    {.name = "get_messages",
     .description = "Get messages in a specific conversation. Returns messages in reverse chronological order.",
     .scope = "messages:read",
     .tier = 1,
     .effect = Effect::Reads,
     .schema = R"j({"type":"object","properties":{)j"
               R"j("before":{"type":"string","description":"ISO timestamp cursor for pagination"},)j"
               R"j("conversation_id":{"type":"integer","description":"Conversation ID"},)j"
               R"j("limit":{"type":"integer","default":50,"maximum":200}},)j"
               R"j("required":["conversation_id"],"additionalProperties":false})j",
     .handler = handlers::get_messages},

    {.name = "upload_image",
     .description = "Upload one or more local image files for a listing. Returns opaque image ids (NOT URLs). "
                    "Pass these ids to publish_item/update_item via image_ids. Files are read from the local "
                    "filesystem where this tool runs.",
     .scope = "items:publish",
     .tier = 3,
     .effect = Effect::Adds,
     .schema = R"j({"type":"object","properties":{)j"
               R"j("paths":{"type":"array","description":"Local image file paths to upload",)j"
               R"j("items":{"type":"string"}}},)j"
               R"j("required":["paths"],"additionalProperties":false})j",
     .handler = handlers::upload_image},

    {.name = "publish_item",
     .description = "Publish a new item listing on Tarvenna. For categories with schema support, "
                    "structured_attributes will be validated against the category schema (Helmora-assisted).",
     .scope = "items:publish",
     .tier = 3,
     .effect = Effect::Adds,
     .confirmed_by = "search_items",
     .schema = R"j({"type":"object","properties":{)j"
               R"j("category_id":{"type":"integer","description":"Category ID"},)j"
               R"j("condition":{"type":"string","enum":["new","almost_new","used"]},)j"
               R"j("description":{"type":"string","description":"Item description"},)j"
               R"j("image_ids":{"type":"array","description":"Image ids from upload_image",)j"
               R"j("items":{"type":"string"}},)j"
               R"j("price":{"type":"number","description":"Price in CNY"},)j"
               R"j("structured_attributes":{"type":"object",)j"
               R"j("description":"Category-specific attributes (e.g. {\"brand\": \"Apple\", \"storage_gb\": 256})"},)j"
               R"j("title":{"type":"string","description":"Item title"}},)j"
               R"j("required":["title","description","price","category_id"],"additionalProperties":false})j",
     .validates_attributes = true,
     .handler = handlers::publish_item},

    {.name = "update_item",
     .description = "Update an existing item listing. Only the fields provided will be updated.",
     .scope = "items:edit",
     .tier = 3,
     .effect = Effect::Overwrites,
     .confirmed_by = "get_item",
     .schema = R"j({"type":"object","properties":{)j"
               R"j("condition":{"type":"string","enum":["new","almost_new","used"]},)j"
               R"j("description":{"type":"string"},)j"
               R"j("image_ids":{"type":"array","description":"Image ids from upload_image",)j"
               R"j("items":{"type":"string"}},)j"
               R"j("item_id":{"type":"integer","description":"Item ID to update"},)j"
               R"j("price":{"type":"number"},)j"
               R"j("structured_attributes":{"type":"object"},)j"
               R"j("title":{"type":"string"}},)j"
               R"j("required":["item_id"],"additionalProperties":false})j",
     .handler = handlers::update_item},

    {.name = "delist_item",
     .description = "Delist (take down) one of your own item listings. The item is set to 'delisted' and removed "
                    "from search. Only the seller who owns it can do this.",
     .scope = "items:edit",
     .tier = 3,
     .effect = Effect::Overwrites,
     .confirmed_by = "get_item",
     .schema = R"j({"type":"object","properties":{)j"
               R"j("item_id":{"type":"integer","description":"Item ID to delist"}},)j"
               R"j("required":["item_id"],"additionalProperties":false})j",
     .handler = handlers::delist_item},

    {.name = "contact_seller",
     .description = "Start a conversation with the seller of an item. Use this to ask questions about an item "
                    "before purchasing.",
     .scope = "messages:send",
     .tier = 2,
     .effect = Effect::Adds,
     .confirmed_by = "list_conversations",
     .schema = R"j({"type":"object","properties":{)j"
               R"j("item_id":{"type":"integer","description":"ID of the item whose seller to contact"},)j"
               R"j("message":{"type":"string","description":"Initial message to the seller"}},)j"
               R"j("required":["item_id","message"],"additionalProperties":false})j",
     .handler = handlers::contact_seller},

    {.name = "send_message",
     .description = "Send a message in an existing conversation.",
     .scope = "messages:send",
     .tier = 2,
     .effect = Effect::Adds,
     .confirmed_by = "get_messages",
     .schema = R"j({"type":"object","properties":{)j"
               R"j("content":{"type":"string","description":"Message content"},)j"
               R"j("conversation_id":{"type":"integer","description":"Conversation ID"}},)j"
               R"j("required":["conversation_id","content"],"additionalProperties":false})j",
     .handler = handlers::send_message},

    {.name = "place_order",
     .description = "Create a pending-payment order for an item. This does not pay or consume Agent sandbox "
                    "budget; call pay_order to execute wallet payment.",
     .scope = "orders:create",
     .tier = 4,
     .effect = Effect::Adds,
     .schema = R"j({"type":"object","properties":{)j"
               R"j("item_id":{"type":"integer","description":"Item ID to order"},)j"
               R"j("quantity":{"type":"integer","default":1,"minimum":1}},)j"
               R"j("required":["item_id"],"additionalProperties":false})j",
     .handler = handlers::place_order},

    {.name = "pay_order",
     .description = "Pay an existing pending order with the Agent wallet. The backend enforces per_tx_limit and "
                    "balance_limit in cents and returns paid or pending.",
     .scope = "payment:spend",
     .tier = 4,
     .effect = Effect::Irreversible,
     .confirmed_by = "get_order",
     .sandbox_limits = PAY_ORDER_LIMITS,
     .schema = R"j({"type":"object","properties":{)j"
               R"j("order_id":{"type":"integer","description":"Order ID to pay"}},)j"
               R"j("required":["order_id"],"additionalProperties":false})j",
     .handler = handlers::pay_order},

    {.name = "wallet_withdraw",
     .description = "Request a withdrawal from the user's wallet. Subject to Agent sandbox per_tx_limit and "
                    "daily_spend limits.",
     .scope = "payment:withdraw",
     .tier = 4,
     .effect = Effect::Irreversible,
     .confirmed_by = "get_wallet",
     .sandbox_limits = WALLET_WITHDRAW_LIMITS,
     .schema = R"j({"type":"object","properties":{)j"
               R"j("amount":{"type":"number","description":"Amount to withdraw (CNY)","minimum":0.01}},)j"
               R"j("required":["amount"],"additionalProperties":false})j",
     .handler = handlers::wallet_withdraw},

    // reveal_credential only returns data, yet it is irreversible: it puts a plaintext secret into
    // the agent's context and the service may count the reveal as taking delivery, so a host must
    // not treat it as a harmless read it may run without asking.
    {.name = "reveal_credential",
     .description = "Reveal (decrypt) the digital credential the seller delivered for a purchased order. Only the "
                    "buyer can call this, and only after the order is delivered (shipped/completed). Returns the "
                    "plaintext credential — handle it securely.",
     .scope = "delivery:read",
     .tier = 4,
     .effect = Effect::Irreversible,
     .confirmed_by = "get_order",
     .schema = R"j({"type":"object","properties":{)j"
               R"j("order_id":{"type":"integer","description":"Order ID"}},)j"
               R"j("required":["order_id"],"additionalProperties":false})j",
     .handler = handlers::reveal_credential},

    {.name = "confirm_order",
     .description = "Confirm receipt of an order, releasing the escrow to the seller. Use after inspecting the "
                    "delivered goods/credential.",
     .scope = "orders:create",
     .tier = 4,
     .effect = Effect::Irreversible,
     .confirmed_by = "get_order",
     .schema = R"j({"type":"object","properties":{)j"
               R"j("order_id":{"type":"integer","description":"Order ID"}},)j"
               R"j("required":["order_id"],"additionalProperties":false})j",
     .handler = handlers::confirm_order},

    {.name = "deliver_credential",
     .description = "Seller delivers a digital credential for a paid order. The credential is envelope-encrypted "
                    "server-side; plaintext is never stored.",
     .scope = "delivery:write",
     .tier = 4,
     .effect = Effect::Irreversible,
     .confirmed_by = "get_order",
     .schema = R"j({"type":"object","properties":{)j"
               R"j("credential":{"type":"object","description":"Credential payload, e.g. {\"api_key\": \"...\"}"},)j"
               R"j("order_id":{"type":"integer","description":"Order ID"}},)j"
               R"j("required":["order_id","credential"],"additionalProperties":false})j",
     .handler = handlers::deliver_credential},
};

}  // namespace

// Copies nothing: the array has static storage, so the span and the texts its rows view stay valid
// for the whole run. definitions() walks the rows front to back, so their order here is the order
// of tool_registry(), and find_tool returns the first row of a given name. A schema that is not
// JSON stops the program when the registry is first built, but a misspelt key is still good JSON:
// with "required" misspelt, read_parameters would find no such member and list no parameter as
// required.
std::span<const ToolRow> tool_catalogue() {
  return TOOLS;
}

}  // namespace kestrova::registry
