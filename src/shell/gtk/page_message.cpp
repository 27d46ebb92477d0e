/*
 * Turns a page's message into a command with arguments, checking the view's token before it looks
 * at the command, and wraps the answer for the way back.
 */
#include "shell/gtk/page_message.hpp"

#include <openssl/crypto.h>

namespace kestro::shell::gtk {

namespace {
// An empty view token matches nothing, not even an empty one from the page. The sizes must agree
// first, since CRYPTO_memcmp reads the same count from both.
bool same_token(std::string_view a, std::string_view b) {
  // Constant time, so a page cannot learn the token byte by byte.
  return !b.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::expected<PageMessage, std::string> parse_page_message(std::string_view text, std::string_view view_token) {
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("malformed call"));
  const util::Json* token = util::find_member(*parsed, "token");
  if (!token || !token->is_string() || !same_token(token->get_ref<const std::string&>(), view_token))
    return std::unexpected(std::string("call refused"));
  const util::Json* cmd = util::find_member(*parsed, "cmd");
  if (!cmd || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("malformed call"));
  PageMessage message;
  message.command = cmd->get<std::string>();
  // Absent or null arguments leave `message.args` at its default.
  if (const util::Json* args = util::find_member(*parsed, "args"); args && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(std::string("call arguments must be an object"));
    message.args = *args;
  }
  return message;
}

// `json` must be complete JSON text, as it is inserted unchanged: true with 5 gives [true,5].
std::string encode_answer(bool ok, const std::string& json) {
  std::string out = ok ? "[true," : "[false,";
  out += json;
  out += ']';
  return out;
}

}  // namespace kestro::shell::gtk
