#include "gateway/skill_id.hpp"

namespace kestro::gateway {

bool is_plain_skill_id(std::string_view id) {
  // A name with two dots inside ("a..b") is an ordinary folder name; only
  // the two dot names themselves lead elsewhere.
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string invalid_skill_id_text(std::string_view id) {
  std::string shown;
  for (char c : id) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return "技能 ID 不合法: \"" + shown + "\"";
}

std::expected<void, std::string> check_skill_id(std::string_view id) {
  if (!is_plain_skill_id(id)) return std::unexpected(invalid_skill_id_text(id));
  return {};
}

}  // namespace kestro::gateway
