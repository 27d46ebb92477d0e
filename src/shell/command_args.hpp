// Reading one command's arguments out of the page's JSON object by key, with
// the shell's error texts:
//   invalid args `<key>` for command `<name>`: <reason>
// Members that no argument names are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace kestro::shell {

using util::Json;

class CommandArgs {
 public:
  CommandArgs(std::string command, Json args) : command_(std::move(command)), args_(std::move(args)) {}

  const std::string& command() const { return command_; }
  const Json& raw() const { return args_; }

  // Required arguments: an absent key fails with the missing-key text.
  std::expected<std::string, std::string> text(std::string_view key) const;
  // A text that names a file: one holding a NUL byte is refused, since the
  // system would read only the part before it.
  std::expected<std::string, std::string> path(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::uint16_t, std::string> u16(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  std::expected<Json, std::string> any(std::string_view key) const;

  // Optional arguments: empty when the key is absent or its value is null.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;

  // A record read by its subsystem's reader, whose error text is the reason.
  template <class T>
  std::expected<T, std::string> record(std::string_view key,
                                       const std::function<std::expected<T, std::string>(const Json&)>& reader) const {
    const Json* value = find(key);
    if (!value) return std::unexpected(missing(key));
    auto read = reader(*value);
    if (!read) return std::unexpected(invalid(key, read.error()));
    return std::move(*read);
  }

  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string missing(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const { return util::find_member(args_, key); }

  std::string command_;
  Json args_;
};

}  // namespace kestro::shell
