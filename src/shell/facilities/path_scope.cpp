/*
 * Decides whether a path lies within the folders that a call's scopes grant. Scope values are
 * compiled into globs, each a list of segments, and a path is matched against them segment by
 * segment. Both sides must pass through canonicalise first: compile does it for a glob's fixed
 * leading folders, but matches and admits rely on the caller having done it for the path.
 */
#include "shell/facilities/path_scope.hpp"

#include <fnmatch.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kestro::shell::facilities {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> real_path(const fs::path& p, int& error) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) {
    error = errno;
    return std::nullopt;
  }
  fs::path out(r);
  std::free(r);
  return out;
}

std::vector<std::string> split_segments(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto slash = text.find('/');
    std::string_view seg = text.substr(0, slash);
    if (!seg.empty()) out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return out;
}

// The backslash counts because fnmatch reads it as an escape, so such a segment cannot be compared
// as plain text.
bool has_glob_chars(std::string_view seg) { return seg.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

CanonicalPath canonicalise(const fs::path& given) {
  std::error_code ec;
  fs::path abs = given.is_absolute() ? given : fs::current_path(ec) / given;
  int error = 0;
  if (auto r = real_path(abs, error)) return {*r, 0};

  // Resolve the longest leading part the system can, and apply the rest by
  // name: past a missing component nothing is reachable anyway, so the rest
  // only decides which folder the path is said to be in.
  std::vector<fs::path> parts;
  for (const auto& part : abs.relative_path()) parts.push_back(part);
  // Drops one trailing component at a time. For /home/link/new/file, where link points to /data
  // and new is missing, the prefix /home/link resolves and the result is /data/new/file.
  for (std::size_t keep = parts.size(); keep-- > 0;) {
    fs::path prefix = abs.root_path();
    for (std::size_t i = 0; i < keep; ++i) prefix /= parts[i];
    int ignored = 0;
    auto r = real_path(prefix, ignored);
    if (!r) continue;
    fs::path out = *r;
    for (std::size_t i = keep; i < parts.size(); ++i) out /= parts[i];
    // The error is the one from the full path, not from the shorter prefixes, so resolved() stays
    // false although a prefix was found.
    return {out.lexically_normal(), error};
  }
  return {abs.lexically_normal(), error};
}

std::optional<PathGlob> PathGlob::compile(std::string_view glob, const UserFolders& folders) {
  fs::path prefix("/");
  std::string_view rest = glob;
  if (rest.starts_with('$')) {
    auto end = rest.find('/');
    // For "$HOME/docs" the slash is at 5, so the name is the 4 characters "HOME" and the rest is
    // "/docs".
    std::string_view name = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    auto folder = folders.find(name);
    if (!folder) return std::nullopt;
    prefix = *folder;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  } else if (!rest.starts_with('/')) {
    return std::nullopt;
  }

  auto segments = split_segments(rest);
  std::size_t first_glob = 0;
  // A ".." ends the fixed part and is kept as a literal segment. Canonical paths hold no "..", so
  // a glob containing one matches nothing.
  while (first_glob < segments.size() && !has_glob_chars(segments[first_glob]) && segments[first_glob] != "..") {
    prefix /= segments[first_glob];
    ++first_glob;
  }

  PathGlob g;
  // Folder names from the prefix become literals, so a "*" in a real folder's name is compared as
  // text.
  for (const auto& part : canonicalise(prefix).path.relative_path())
    g.segments_.push_back({Segment::Kind::literal, part.string()});
  for (std::size_t i = first_glob; i < segments.size(); ++i) {
    const auto& s = segments[i];
    // Only a segment that is exactly "**" spans folders; "a**" stays a pattern within one segment.
    if (s == "**") g.segments_.push_back({Segment::Kind::any_depth, {}});
    else if (has_glob_chars(s)) g.segments_.push_back({Segment::Kind::pattern, s});
    else g.segments_.push_back({Segment::Kind::literal, s});
  }
  return g;
}

bool PathGlob::matches(const fs::path& canonical) const {
  if (!canonical.is_absolute()) return false;
  std::vector<std::string> parts;
  for (const auto& part : canonical.relative_path()) parts.push_back(part.string());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing "/"

  // reach[j]: the segments so far can consume exactly the first j parts.
  std::vector<char> reach(parts.size() + 1, 0);
  reach[0] = 1;
  for (const auto& seg : segments_) {
    std::vector<char> next(parts.size() + 1, 0);
    for (std::size_t j = 0; j <= parts.size(); ++j) {
      if (!reach[j]) continue;
      if (seg.kind == Segment::Kind::any_depth) {
        for (std::size_t k = j; k <= parts.size(); ++k) next[k] = 1;
        break;
      }
      if (j == parts.size()) continue;
      // Without flags, fnmatch lets "*" match a leading dot, so hidden files are covered too.
      bool ok = seg.kind == Segment::Kind::literal ? seg.text == parts[j]
                                                    : ::fnmatch(seg.text.c_str(), parts[j].c_str(), 0) == 0;
      if (ok) next[j + 1] = 1;
    }
    reach = std::move(next);
  }
  return reach[parts.size()] != 0;
}

std::optional<std::string> scope_text(const Json& value, std::string_view member) {
  if (value.is_string()) return value.get<std::string>();
  if (const Json* m = util::find_member(value, member); m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

PathScope PathScope::of(const GrantedScopes& scopes, const UserFolders& folders) {
  PathScope s;
  auto collect = [&](const std::vector<Json>& values, std::vector<PathGlob>& into) {
    for (const auto& v : values)
      if (auto text = scope_text(v, "path"))
        if (auto g = PathGlob::compile(*text, folders)) into.push_back(std::move(*g));
  };
  // Command and global values are pooled, so a global deny also overrides a command's allow.
  collect(scopes.command.allow, s.allow_);
  collect(scopes.global.allow, s.allow_);
  collect(scopes.command.deny, s.deny_);
  collect(scopes.global.deny, s.deny_);
  return s;
}

bool PathScope::admits(const fs::path& canonical) const {
  for (const auto& g : deny_)
    if (g.matches(canonical)) return false;
  for (const auto& g : allow_)
    if (g.matches(canonical)) return true;
  // With no allow values, nothing is admitted.
  return false;
}

}  // namespace kestro::shell::facilities
