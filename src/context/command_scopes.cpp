/*
 * Supplies the literal tables of folders and URLs that grants refer to. command_scopes() keys its
 * lists by the numeric ids the scoped grants carry, while global_scopes() keys them by facility
 * name. Both draw on small builders that make a fresh ScopeValues on each call, so no state is
 * shared and a caller may change its copy.
 */
#include "context/command_scopes.hpp"

#include <initializer_list>
#include <string_view>

namespace kestro::context {
namespace {

using shell::Json;
using shell::ScopeValues;

// Turns plain strings into allow entries, each pairing the same key with one item, in the given
// order and with duplicates kept.
ScopeValues values(std::string_view key, std::initializer_list<std::string_view> items) {
  ScopeValues v;
  for (std::string_view item : items) v.allow.push_back(Json{{std::string(key), std::string(item)}});
  return v;
}

// The user's own folders and the agent gateway's folder (its configuration
// file lies there), which the pages read files from.
ScopeValues file_reads() {
  // The $ names are stored as text; no expansion happens while the list is built.
  return values("path", {"$HOME/**", "$HOME/.dezavavi/**", "$TEMP/**", "/tmp/**", "$DOCUMENT/**", "$DOWNLOAD/**",
                         "$DESKTOP/**", "$PICTURE/**"});
}

// Loopback services, the model providers' APIs and our own domain; the
// scheme-wide entries stand beside them as the grant lists them.
ScopeValues http_fetch() {
  return values("url", {
                           "http://127.0.0.1:18789",
                           "http://*",
                           "http://*:*",
                           "http://127.0.0.1:*",
                           "http://localhost:18789",
                           "http://localhost:*",
                           "https://api.minimaxi.com/*",
                           "https://*",
                           "https://*:*",
                           "https://api.openai.com/*",
                           "https://api.anthropic.com/*",
                           "https://*.openai.azure.com/*",
                           "https://generativelanguage.googleapis.com/*",
                           "https://api.xiaomimimo.com/*",
                           "https://ark.cn-beijing.volces.com/*",
                           "https://api.deepseek.com/*",
                           "https://api.moonshot.cn/*",
                           "https://dashscope.aliyuncs.com/*",
                           "https://open.bigmodel.cn/*",
                           "https://*.kestro.ai/*",
                           "https://api.kimi.com/*",
                           "https://coding.dashscope.aliyuncs.com/*",
                       });
}

}  // namespace

std::map<std::uint64_t, ScopeValues> command_scopes() {
  // Ids 2, 4 and 5 get equal but separate lists, so a change in file_reads() reaches all three and
  // the global fs scope too.
  return {
      {scope_open_paths, values("path", {"$APPLOCALDATA/**", "$DOCUMENT/**", "$HOME/**", "$TEMP/**", "/tmp/**"})},
      {scope_all_windows_file_read, file_reads()},
      {scope_http_fetch, http_fetch()},
      {scope_app_windows_file_read, file_reads()},
      {scope_app_windows_text_read, file_reads()},
  };
}

std::map<std::string, ScopeValues> global_scopes() {
  ScopeValues fs = file_reads();
  ScopeValues again = file_reads();
  // Appending from a second list avoids feeding fs.allow its own iterators, which an insertion may
  // invalidate; the result is the eight folders twice, 16 entries.
  fs.allow.insert(fs.allow.end(), again.allow.begin(), again.allow.end());
  return {
      {"fs", std::move(fs)},
      {"opener", values("url", {"mailto:*", "tel:*", "http://*", "https://*"})},
  };
}

}  // namespace kestro::context
