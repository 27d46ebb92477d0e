#include "updates/check_messages.hpp"

#include <initializer_list>

#include "util/ascii_text.hpp"

namespace kestro::updates {
namespace {

struct Group {
  std::initializer_list<std::string_view> words;
  const char* message;
};

// "curl" is how the library that makes the updater's requests names itself
// in its texts.
const Group groups[] = {
    {{"decoding", "decode", "key must be a string"},
     "检查更新失败: 更新服务器返回了无效的 JSON 格式（可能包含注释），这是服务器配置问题。请联系技术支持或稍后重试"},
    {{"network", "timeout", "Connection"}, "检查更新失败: 网络连接超时，请检查网络设置后重试"},
    {{"404", "not found"}, "检查更新失败: 更新服务器未找到，请联系技术支持"},
    {{"curl"}, "检查更新失败: 网络请求失败，请检查网络连接"},
};

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A status code counts only as a number of its own: a key id, a size or a
// temporary file's name may hold its digits by chance.
bool holds(std::string_view text, std::string_view word) {
  if (!util::all_ascii_digits(word)) return text.find(word) != std::string_view::npos;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const auto end = at + word.size();
    if ((at == 0 || !is_alnum(text[at - 1])) && (end == text.size() || !is_alnum(text[end]))) return true;
  }
  return false;
}

}  // namespace

std::string check_failure_message(std::string_view error_text) {
  for (const auto& group : groups)
    for (std::string_view word : group.words)
      if (holds(error_text, word)) return group.message;
  return "检查更新失败: " + std::string(error_text);
}

}  // namespace kestro::updates
