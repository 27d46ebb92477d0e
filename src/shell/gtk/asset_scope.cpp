/*
 * Decides which files on disk an asset request may read. expand_scope_globs replaces folder
 * variables such as "$HOME" with this user's folders, and AssetScope holds a list of globs
 * together with variants whose leading folders have their symlinks resolved. AssetScope::resolve
 * decodes a request path, checks it against that list both as written and after realpath, and
 * returns the canonical path or a refusal with a status code. Matching goes segment by segment, so
 * "*" stays within one folder while "**" spans any number of them.
 */
#include "shell/gtk/asset_scope.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include <glib.h>

#include "platform/user_dirs.hpp"
#include "util/ascii_text.hpp"

namespace kestro::shell::gtk {
namespace fs = std::filesystem;

namespace {

// GLib owns the returned string, so it is copied and not freed. A folder that is not set gives
// nullopt, which later drops the globs that name it.
std::optional<fs::path> special_dir(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir || !*dir) return std::nullopt;
  return fs::path(dir);
}

bool is_glob_char(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Makes a real folder name match only itself: "a[1]" becomes "a\[1]", where the bare form would
// match "a1".
std::string escape_glob(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (is_glob_char(c)) out += '\\';
    out += c;
  }
  return out;
}

// A segment without wildcards, with its escapes removed; nothing when it has a wildcard.
std::optional<std::string> literal_segment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    // An escaped character is literal even if it is a wildcard: "a\*" gives "a*".
    if (c == '\\' && i + 1 < segment.size()) {
      out += segment[++i];
      continue;
    }
    if (c == '*' || c == '?' || c == '[') return std::nullopt;
    out += c;
  }
  return out;
}

// "/a/b" gives "", "a" and "b"; the empty first segment is what tells absolute from relative
// globs. The views point into `path`, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool match_segments(const std::vector<std::string_view>& pattern, std::size_t pi,
                    const std::vector<std::string_view>& path, std::size_t si) {
  if (pi == pattern.size()) return si == path.size();
  if (pattern[pi] == "**") {
    for (std::size_t k = si; k <= path.size(); ++k)
      if (match_segments(pattern, pi + 1, path, k)) return true;
    return false;
  }
  if (si == path.size()) return false;
  std::string p(pattern[pi]), s(path[si]);
  // Without flags, fnmatch gives a leading dot no special treatment, so "*" also matches hidden
  // names, and it honours the backslashes escape_glob adds.
  return ::fnmatch(p.c_str(), s.c_str(), 0) == 0 && match_segments(pattern, pi + 1, path, si + 1);
}

// The same glob with its literal leading folders resolved through symlinks,
// or nothing when that changes nothing or the folders do not exist.
std::optional<std::string> canonical_variant(const std::string& glob) {
  auto segments = split_segments(glob);
  if (segments.size() < 2 || !segments.front().empty()) return std::nullopt;  // relative: leave it alone
  std::string literal;
  std::size_t n = 1;
  for (; n < segments.size(); ++n) {
    auto lit = literal_segment(segments[n]);
    if (!lit) break;
    literal += '/';
    literal += *lit;
  }
  // There is nothing to resolve when the first folder already has a wildcard, and a glob with no
  // wildcard at all gets no variant.
  if (literal.empty() || n == segments.size()) return std::nullopt;
  char* real = ::realpath(literal.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string resolved(real);
  std::free(real);
  if (resolved == literal) return std::nullopt;
  std::string out = escape_glob(resolved == "/" ? std::string() : resolved);
  for (std::size_t i = n; i < segments.size(); ++i) {
    out += '/';
    out += segments[i];
  }
  return out;
}

}  // namespace

ScopeFolders scope_folders_from_environment() {
  ScopeFolders f;
  f.temp = platform::temp_dir();
  f.home = platform::home_dir();
  f.document = special_dir(G_USER_DIRECTORY_DOCUMENTS);
  f.download = special_dir(G_USER_DIRECTORY_DOWNLOAD);
  f.desktop = special_dir(G_USER_DIRECTORY_DESKTOP);
  f.picture = special_dir(G_USER_DIRECTORY_PICTURES);
  return f;
}

std::vector<std::string> expand_scope_globs(const std::vector<std::string>& globs, const ScopeFolders& folders) {
  const std::array<std::pair<std::string_view, const std::optional<fs::path>*>, 6> variables{{
      {"$TEMP", &folders.temp},
      {"$HOME", &folders.home},
      {"$DOCUMENT", &folders.document},
      {"$DOWNLOAD", &folders.download},
      {"$DESKTOP", &folders.desktop},
      {"$PICTURE", &folders.picture},
  }};
  std::vector<std::string> out;
  for (const auto& glob : globs) {
    std::string expanded;
    bool known = true;
    for (std::size_t i = 0; i < glob.size();) {
      bool replaced = false;
      if (glob[i] == '$') {
        for (const auto& [name, folder] : variables) {
          if (std::string_view(glob).substr(i, name.size()) != name) continue;
          // The name must end here: "$HOME/x" is replaced, but "$HOMEX" stays as text. At the end
          // of the glob a slash stands in, which counts as an end.
          char next = i + name.size() < glob.size() ? glob[i + name.size()] : '/';
          if (std::isupper(static_cast<unsigned char>(next))) continue;  // a longer name
          if (!*folder || (*folder)->empty()) known = false;
          else expanded += escape_glob((*folder)->lexically_normal().string());
          i += name.size();
          replaced = true;
          break;
        }
      }
      if (!replaced) expanded += glob[i++];
    }
    if (!known) continue;
    // "/tmp/" + "/**" from a folder with a trailing slash
    std::string cleaned;
    // A doubled slash would make an empty segment that no normalised path can match.
    for (char c : expanded)
      if (!(c == '/' && !cleaned.empty() && cleaned.back() == '/')) cleaned += c;
    out.push_back(std::move(cleaned));
  }
  return out;
}

bool glob_match(std::string_view glob, std::string_view path) {
  return match_segments(split_segments(glob), 0, split_segments(path), 0);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = util::hex_digit_value(text[i + 1]), lo = util::hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2e" gives 2 * 16 + 14 = 46, a dot. Decoding is done once, so "%252e" ends as "%2e".
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Refused both raw and as "%00": realpath reads a C string and would stop here, so a different
    // path would be opened than the one matched.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// Both forms are kept because resolve needs a match for the path as written and for its canonical
// form. Links are followed once, here, so a link changed later is not noticed.
AssetScope::AssetScope(std::vector<std::string> globs) {
  for (auto& g : globs) {
    auto variant = canonical_variant(g);
    globs_.push_back(std::move(g));
    if (variant) globs_.push_back(std::move(*variant));
  }
}

bool AssetScope::allows(const fs::path& path) const {
  const std::string text = path.string();
  for (const auto& g : globs_)
    if (glob_match(g, text)) return true;
  return false;
}

std::expected<fs::path, AssetRefusal> AssetScope::resolve(std::string_view request_path) const {
  if (request_path.starts_with('/')) request_path.remove_prefix(1);
  auto decoded = percent_decode(request_path);
  if (!decoded || decoded->empty()) return std::unexpected(AssetRefusal{403, "invalid asset path"});
  if (!decoded->starts_with('/')) decoded->insert(decoded->begin(), '/');
  const fs::path lexical = fs::path(*decoded).lexically_normal();
  // Checked before the disk is touched, so a path outside the scope gets 403 whether or not it
  // exists.
  if (!allows(lexical)) return std::unexpected(AssetRefusal{403, "path not allowed: " + lexical.string()});
  char* real = ::realpath(lexical.c_str(), nullptr);
  if (!real) return std::unexpected(AssetRefusal{404, "file not found: " + lexical.string()});
  fs::path canonical(real);
  std::free(real);
  // A symlink inside an allowed folder may lead out of it, so the real location must match too.
  // The message names the requested path, not the link's target.
  if (!allows(canonical)) return std::unexpected(AssetRefusal{403, "path not allowed: " + lexical.string()});
  struct stat st {};
  // Folders, devices and pipes are refused even where a glob matches them.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(AssetRefusal{403, "not a regular file: " + lexical.string()});
  return canonical;
}

}  // namespace kestro::shell::gtk
