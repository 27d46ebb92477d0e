/*
 * Assembles a JSON document from the library's parser events, so that repeated keys and nesting
 * depth can be watched while it grows. Each parse_json_body call owns one DocumentBuilder: events
 * place values in the innermost open container, and the finished body or the error text is moved
 * out once the parser has stopped. The other functions judge the Content-Type, which
 * read_json_body checks before it parses, and word the 415, 400 and 422 replies.
 */
#include "net/json_body.hpp"

#include <cctype>

#include "net/replies.hpp"
#include "util/ascii_text.hpp"

namespace kestro::net {
namespace {

using util::Json;

// Accepts what HTTP calls a token: not empty, printable ASCII, and free of blanks and of the
// separators listed here.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Builds the document from parser events, noting keys given twice (the
// stock builder drops them silently) and refusing excessive nesting.
class DocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Json& object = *open_.back().value;
    // This must run before the value arrives, while the object holds earlier keys only. The key is
    // copied here because the next line moves it away. A key given three times is recorded twice.
    if (object.contains(k)) body_.duplicate_keys.push_back({current_path(), k});
    pending_key_ = std::move(k);
    return true;
  }

  // Returning false ends the parse. The description is copied into error_ because `what` only
  // views text owned by the exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // The library prefixes its own error id ("[json.exception.parse_error.101] ").
    if (!what.empty() && what.front() == '[') {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = std::string(what);
    return false;
  }

  JsonBody take() { return std::move(body_); }
  std::string& error() { return error_; }

 private:
  struct Open {
    // Points into the tree under body_. It stays good while the container is open, because its
    // parent takes no further element until this one is closed.
    Json* value;
    std::string segment;  // how the parent reaches it: a key, or "[i]" for an element
  };

  // Stores a value where the document has reached and returns its address there. With nothing
  // open, that place is the document itself.
  Json* put(Json&& v) {
    if (open_.empty()) {
      body_.value = std::move(v);
      last_segment_.clear();
      return &body_.value;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      // The size before the append is the new element's index: the third element gets "[2]".
      last_segment_ = "[" + std::to_string(parent.size()) + "]";
      parent.push_back(std::move(v));
      return &parent.back();
    }
    last_segment_ = pending_key_;
    // For a repeated key this finds the earlier slot, and the assignment replaces its value, so
    // the later one wins.
    Json& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }

  bool open(Json&& container) {
    // Checked before the container is stored. The parser reports no error of its own when a
    // handler returns false, so the text is set here.
    if (open_.size() >= json_body_max_depth) {
      error_ = "recursion limit exceeded: nesting deeper than " + std::to_string(json_body_max_depth) + " levels";
      return false;
    }
    Json* slot = put(std::move(container));
    // put has just set last_segment_ to this container's place in its parent, so it must run
    // first.
    open_.push_back({slot, last_segment_});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  // Names the innermost open object. With the root, "messages" and "[0]" open, the result is
  // "messages[0]". The loop starts at 1 because the root has no segment.
  std::string current_path() const {
    std::string path;
    for (std::size_t i = 1; i < open_.size(); ++i) {
      const auto& segment = open_[i].segment;
      // A key may itself begin with a bracket. Asking whether the parent is an array keeps such a
      // key from being taken for an index.
      if (segment.starts_with('[') && open_[i - 1].value->is_array()) {
        path += segment;
      } else {
        if (!path.empty()) path += '.';
        path += segment;
      }
    }
    return path;
  }

  JsonBody body_;
  std::vector<Open> open_;
  // The key whose value is awaited. Keys of a nested object overwrite it, which does no harm
  // because the outer value already has its slot by then.
  std::string pending_key_;
  std::string last_segment_;
  std::string error_;
};

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Without a semicolon find gives npos and the whole text is kept; "application/json;
  // charset=utf-8" is cut to "application/json".
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  essence = util::trim_blanks(essence);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = util::ascii_lower(essence.substr(0, slash));
  std::string subtype = util::ascii_lower(essence.substr(slash + 1));
  // The split was at the first slash, so a second one lands in the subtype and is refused here.
  if (!is_token(type) || !is_token(subtype)) return false;
  if (type != "application") return false;
  if (subtype == "json") return true;
  // "+json" alone is five characters long, so something must stand before the suffix.
  return subtype.size() > 5 && subtype.ends_with("+json");
}

std::optional<Response> require_json_content_type(const Request& request) {
  auto content_type = request.header("Content-Type");
  if (content_type && is_json_content_type(*content_type)) return std::nullopt;
  return json_content_type_refusal();
}

// The returned view points into duplicate_keys and lasts only as long as this body is kept
// unchanged.
std::optional<std::string_view> JsonBody::duplicate_key_in(std::string_view object_path) const {
  for (const auto& duplicate : duplicate_keys) {
    if (duplicate.object_path == object_path) return duplicate.key;
  }
  return std::nullopt;
}

std::expected<JsonBody, std::string> parse_json_body(std::string_view bytes, TrailingContent trailing) {
  // The library would skip a byte-order mark; a JSON text may not begin with one.
  if (starts_with_bom(bytes)) return std::unexpected(std::string("unexpected byte-order mark at line 1, column 1"));
  DocumentBuilder builder;
  // In strict mode the parser demands the end of input after the first value; otherwise it stops
  // there.
  const bool strict = trailing == TrailingContent::refuse;
  bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &builder, Json::input_format_t::json, strict);
  if (!ok) {
    if (builder.error().empty()) builder.error() = "invalid JSON";
    return std::unexpected(std::move(builder.error()));
  }
  return builder.take();
}

std::string json_data_error_text(const JsonDataError& error) {
  if (error.path.empty()) return error.message;
  return error.path + ": " + error.message;
}

Response json_content_type_refusal() {
  return text_reply(http::status::unsupported_media_type, std::string(json_content_type_refusal_text));
}

Response json_syntax_refusal(std::string_view description) {
  return text_reply(http::status::bad_request, std::string(json_syntax_refusal_prefix) + std::string(description));
}

Response json_data_refusal(const JsonDataError& error) {
  return text_reply(http::status::unprocessable_entity,
                    std::string(json_data_refusal_prefix) + json_data_error_text(error));
}

}  // namespace kestro::net
