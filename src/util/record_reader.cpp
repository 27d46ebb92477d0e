/*
 * Reads JSON text against a declared shape and returns either the value or an error with path,
 * line and column. The text is walked twice from its start: a syntax pass that builds nothing,
 * then a data pass that checks kinds, ranges and fields while building the result. The order
 * matters, because the data pass looks at the current byte without testing for the end of the text
 * and steps over commas without checking them. Both passes share one grammar, whose methods take a
 * null output when the value is just to be checked or skipped. A failure travels up as a byte
 * count and becomes line and column at the very end.
 */
#include "util/record_reader.hpp"

#include "util/ascii_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <variant>

namespace kestro::util {
namespace {

// A fault before its position is turned into line and column: `index` is the
// number of bytes of the text up to and including the byte at which the fault
// was seen, so the column names that byte (1-based).
struct Fault {
  ReadErrorKind kind;
  // Rendered when the fault is made, so later changes to the reader's path do not affect it.
  // Syntax faults leave it empty.
  std::string path;
  std::string message;
  std::size_t index;
};

template <class T>
using Result = std::expected<T, Fault>;

using Segment = std::variant<std::string, std::size_t>;  // a key, or an element index

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Writes 1 to 4 bytes by the size of `code`. U+00E9, for instance, falls below 0x800 and gives
// 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. Surrogates are not filtered here; `escape` refuses or
// combines them before calling.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at the start of `bytes`, 0 when
// it is not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = at(0);
  std::size_t length;
  // Narrowing the second byte is enough to exclude the bad ranges: after E0 a byte below A0 would
  // be overlong, after ED one above 9F a surrogate, after F0 one below 90 overlong, and after F4
  // one above 8F past U+10FFFF. Leads C0 and C1, which could start nothing but overlong forms, are
  // left out of the first range.
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the bytes after the lead are read: a sequence cut off by the end of the text
  // is malformed, not an overrun.
  if (bytes.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  return length;
}

// The second half of an "unknown field" message, with the names in declaration order: two fields a
// and b give "expected `a` or `b`", three or more give a comma-separated list.
std::string one_of(const std::vector<FieldSpec>& fields) {
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return fmt::format("expected `{}`", fields[0].name);
  if (fields.size() == 2) return fmt::format("expected `{}` or `{}`", fields[0].name, fields[1].name);
  std::string text = "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("`{}`", fields[i].name);
  }
  return text;
}

std::string elements_text(const RecordSpec& record) {
  return fmt::format("struct {} with {} element{}", record.name, record.fields.size(),
                     record.fields.size() == 1 ? "" : "s");
}

// A cursor over the text plus the path of the value being read. Grammar methods leave `pos_` just
// past what they consumed, which is what lets a fault be placed from `pos_` alone. The text is
// viewed, not copied, so it must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // ---- the syntax pass ----

  Result<void> check_document(TrailingText trailing) {
    // The null output makes the grammar check without building, so a malformed document is refused
    // before a result is started.
    if (auto checked = value(nullptr, 0); !checked) return checked;
    return check_end(trailing);
  }

  // ---- the data pass, over text that passed the syntax pass ----

  Result<Json> read_document(const ValueSpec& spec, TrailingText trailing) {
    // Starts from the first byte whatever was read before.
    pos_ = 0;
    auto read = read_value(spec);
    if (!read) return read;
    if (auto end = check_end(trailing); !end) return std::unexpected(end.error());
    return read;
  }

 private:
  // ---- positions and faults ----

  bool at_end() const { return pos_ >= text_.size(); }
  // Requires that the text has not ended. Grammar methods test `at_end` first; the data pass
  // relies on the syntax pass having seen the closing brackets.
  unsigned char current() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_space() {
    while (!at_end() && is_space(current())) ++pos_;
  }

  // A fault at the byte just consumed.
  Fault here(ReadErrorKind kind, std::string message) const { return {kind, path_text(), std::move(message), pos_}; }
  // A fault at the byte about to be read (at the end of the text: the end).
  Fault ahead(ReadErrorKind kind, std::string message) const {
    // Counts the unread byte as well, so the column names it. In `[1,]` the comma leaves `pos_` at
    // 3 and the fault at `]` gets 4, which is column 4. The minimum keeps the count within the
    // text when nothing is left to read.
    return {kind, path_text(), std::move(message), std::min(pos_ + 1, text_.size())};
  }
  Fault syntax_here(std::string message) const { return {ReadErrorKind::syntax, {}, std::move(message), pos_}; }
  Fault syntax_ahead(std::string message) const {
    return {ReadErrorKind::syntax, {}, std::move(message), std::min(pos_ + 1, text_.size())};
  }

  // Joins keys with dots and puts indexes in brackets: key `servers`, index 2, key `port` become
  // `servers[2].port`. A leading index has no dot before it, and the path of the whole document is
  // empty.
  std::string path_text() const {
    std::string out;
    for (const auto& segment : path_) {
      if (const auto* key = std::get_if<std::string>(&segment)) {
        if (!out.empty()) out += '.';
        out += *key;
      } else {
        out += fmt::format("[{}]", std::get<std::size_t>(segment));
      }
    }
    return out;
  }

  Result<void> check_end(TrailingText trailing) {
    // With `ignore` the rest of the text is not looked at, so whatever follows the first value is
    // accepted.
    if (trailing == TrailingText::ignore) return {};
    skip_space();
    if (!at_end()) return std::unexpected(syntax_ahead("trailing characters"));
    return {};
  }

  // ---- grammar: reads one value; builds it into `out` when given ----

  Result<void> value(Json* out, std::size_t depth) {
    skip_space();
    if (at_end()) return std::unexpected(syntax_ahead("EOF while parsing a value"));
    switch (current()) {
      case 'n': return ident("null", out, Json(nullptr));
      case 't': return ident("true", out, Json(true));
      case 'f': return ident("false", out, Json(false));
      case '"': {
        std::string text;
        if (auto read = string(out ? &text : nullptr); !read) return read;
        if (out) *out = Json(std::move(text));
        return {};
      }
      case '[': return array(out, depth);
      case '{': return object(out, depth);
      default:
        if (current() == '-' || is_digit(current())) return number(out);
        return std::unexpected(syntax_ahead("expected value"));
    }
  }

  Result<void> ident(std::string_view word, Json* out, Json made) {
    // `value` has already matched the first letter, so the comparison starts at the second.
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (at_end()) return std::unexpected(syntax_here("EOF while parsing a value"));
      bool same = current() == static_cast<unsigned char>(word[i]);
      // The byte is consumed before the mismatch is reported, so the column names the wrong
      // letter: `nxll` fails at column 2.
      ++pos_;
      if (!same) return std::unexpected(syntax_here("expected ident"));
    }
    if (out) *out = std::move(made);
    return {};
  }

  // Walks the grammar first and converts afterwards, so forms that JSON forbids, such as `01` or
  // `1.`, are refused before `from_chars` sees them. The result is signed for a leading minus,
  // unsigned for other whole numbers, and a double for the rest; `read_number` depends on that
  // split.
  Result<void> number(Json* out) {
    const std::size_t start = pos_;
    bool negative = current() == '-';
    if (negative) {
      ++pos_;
      if (at_end()) return std::unexpected(syntax_here("EOF while parsing a value"));
      if (!is_digit(current())) return std::unexpected(syntax_ahead("invalid number"));
    }
    // The decimal order of magnitude, should the value not fit a double.
    std::int64_t order = 0;
    // Whether a digit other than zero was seen before the exponent. Without one the value is zero
    // whatever its exponent says.
    bool nonzero = false;
    if (current() == '0') {
      ++pos_;
      // A leading zero must stand alone, so `01` is refused at its second digit.
      if (!at_end() && is_digit(current())) return std::unexpected(syntax_ahead("invalid number"));
    } else {
      nonzero = true;
      // Starts one below zero so that the first digit brings it to 0: `120` ends with order 2, as
      // in 1.2e2.
      order = -1;
      while (!at_end() && is_digit(current())) ++pos_, ++order;
    }
    bool integral = true;
    if (!at_end() && current() == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return std::unexpected(syntax_here("EOF while parsing a value"));
      if (!is_digit(current())) return std::unexpected(syntax_ahead("invalid number"));
      // `place` is the power of ten of the current digit. In `0.05` the zero at -1 is passed over
      // and the 5 sets the order to -2.
      for (std::int64_t place = -1; !at_end() && is_digit(current()); ++pos_, --place) {
        if (!nonzero && current() != '0') {
          nonzero = true;
          order = place;
        }
      }
    }
    if (!at_end() && (current() == 'e' || current() == 'E')) {
      integral = false;
      ++pos_;
      bool minus = false;
      if (!at_end() && (current() == '+' || current() == '-')) minus = current() == '-', ++pos_;
      if (at_end()) return std::unexpected(syntax_here("EOF while parsing a value"));
      if (!is_digit(current())) return std::unexpected(syntax_ahead("invalid number"));
      std::int64_t exponent = 0;
      // The cap keeps a long run of exponent digits from overflowing the 64-bit count, while
      // staying far beyond the exponents a double can hold.
      for (; !at_end() && is_digit(current()); ++pos_) exponent = std::min<std::int64_t>(exponent * 10 + (current() - '0'), 1'000'000'000);
      order += minus ? -exponent : exponent;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      // Whole numbers keep their exact value while they fit 64 bits.
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          if (out) *out = Json(v);
          return {};
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          if (out) *out = Json(v);
          return {};
        }
      }
    }
    // Also reached by whole numbers too large for 64 bits, which become doubles and may lose
    // digits. A field declared as an integer then refuses them as floating point.
    double v = 0;
    auto parsed = std::from_chars(first, last, v);
    // `from_chars` reports the same error for too large and too small and leaves `v` untouched, so
    // the order tells them apart: `1e400` has order 400 and is refused, `1e-400` has order -400
    // and becomes zero with its sign kept.
    if (parsed.ec == std::errc::result_out_of_range) {
      // Too small to show is zero; too large to hold is refused.
      if (nonzero && order > 0) return std::unexpected(syntax_here("number out of range"));
      v = negative ? -0.0 : 0.0;
    } else if (parsed.ec != std::errc()) {
      return std::unexpected(syntax_here("invalid number"));
    }
    if (out) *out = Json(v);
    return {};
  }

  // At the opening quote.
  Result<void> string(std::string* out) {
    ++pos_;
    for (;;) {
      if (at_end()) return std::unexpected(syntax_here("EOF while parsing a string"));
      unsigned char c = current();
      if (c == '"') {
        ++pos_;
        return {};
      }
      // The byte is consumed first so that the column names it. A raw line feed inside a string
      // ends up here too; it has to be written as an escape.
      if (c < 0x20) {
        ++pos_;
        return std::unexpected(syntax_here("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c == '\\') {
        ++pos_;
        if (auto escaped = escape(out); !escaped) return escaped;
        continue;
      }
      if (c < 0x80) {
        if (out) *out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // The whole sequence is checked and copied in one step, so a string that was read holds
      // well-formed UTF-8.
      std::size_t length = utf8_sequence_length(text_.substr(pos_));
      if (length == 0) {
        ++pos_;
        return std::unexpected(syntax_here("invalid unicode code point"));
      }
      if (out) out->append(text_.substr(pos_, length));
      pos_ += length;
    }
  }

  // After the backslash.
  Result<void> escape(std::string* out) {
    if (at_end()) return std::unexpected(syntax_here("EOF while parsing a string"));
    unsigned char c = current();
    ++pos_;
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return std::unexpected(syntax_here("invalid escape"));
    }
    if (plain) {
      if (out) *out += plain;
      return {};
    }
    auto first = hex4();
    if (!first) return std::unexpected(first.error());
    std::uint32_t code = *first;
    // A low surrogate is valid only as the second half of a pair, so one that comes first is
    // refused.
    if (code >= 0xDC00 && code <= 0xDFFF) return std::unexpected(syntax_here("lone leading surrogate in hex escape"));
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high surrogate must be followed by the escape of a low one.
      if (text_.substr(pos_, 2) != "\\u") {
        // Fewer than two bytes left is reported as the end of the text rather than as a wrong
        // escape.
        if (pos_ + 2 > text_.size()) return std::unexpected(syntax_here("EOF while parsing a string"));
        return std::unexpected(syntax_here("unexpected end of hex escape"));
      }
      pos_ += 2;
      auto second = hex4();
      if (!second) return std::unexpected(second.error());
      if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(syntax_here("lone leading surrogate in hex escape"));
      code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
    }
    if (out) append_utf8(*out, code);
    return {};
  }

  // Reads four hex digits, most significant first. A bad digit is consumed before the fault is
  // made, so the column points at it.
  Result<std::uint32_t> hex4() {
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return std::unexpected(syntax_here("EOF while parsing a string"));
      int digit = hex_digit_value(static_cast<char>(current()));
      ++pos_;
      if (digit < 0) return std::unexpected(syntax_here("invalid escape"));
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    return code;
  }

  // Bounds the recursion between `value`, `array` and `object`. The outermost bracket arrives with
  // depth 0, so exactly `record_reader_max_depth` levels are accepted. The data pass needs no
  // limit of its own, since it walks text that this check has already passed.
  Result<void> enter(std::size_t depth) const {
    if (depth >= record_reader_max_depth) return std::unexpected(syntax_ahead("recursion limit exceeded"));
    return {};
  }

  Result<void> array(Json* out, std::size_t depth) {
    if (auto entered = enter(depth); !entered) return entered;
    ++pos_;
    if (out) *out = Json::array();
    skip_space();
    if (at_end()) return std::unexpected(syntax_here("EOF while parsing a list"));
    if (current() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      // Stays null and unused when nothing is being built.
      Json element;
      if (auto read = value(out ? &element : nullptr, depth + 1); !read) return read;
      if (out) out->push_back(std::move(element));
      skip_space();
      if (at_end()) return std::unexpected(syntax_here("EOF while parsing a list"));
      if (current() == ']') {
        ++pos_;
        return {};
      }
      if (current() != ',') return std::unexpected(syntax_ahead("expected `,` or `]`"));
      ++pos_;
      skip_space();
      // Checked here because `value` would call the bracket "expected value". The end of the text
      // is left to `value`, which reports it.
      if (!at_end() && current() == ']') return std::unexpected(syntax_ahead("trailing comma"));
    }
  }

  Result<void> object(Json* out, std::size_t depth) {
    if (auto entered = enter(depth); !entered) return entered;
    ++pos_;
    if (out) *out = Json::object();
    skip_space();
    if (at_end()) return std::unexpected(syntax_here("EOF while parsing an object"));
    if (current() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      // The end of the text has been ruled out on both ways here: before the loop and after the
      // comma.
      if (current() != '"') return std::unexpected(syntax_ahead("key must be a string"));
      std::string key;
      if (auto read = string(out ? &key : nullptr); !read) return read;
      if (auto colon = member_colon(); !colon) return colon;
      Json member;
      if (auto read = value(out ? &member : nullptr, depth + 1); !read) return read;
      if (out) (*out)[key] = std::move(member);  // a key given twice: the later value
      skip_space();
      if (at_end()) return std::unexpected(syntax_here("EOF while parsing an object"));
      if (current() == '}') {
        ++pos_;
        return {};
      }
      if (current() != ',') return std::unexpected(syntax_ahead("expected `,` or `}`"));
      ++pos_;
      skip_space();
      if (at_end()) return std::unexpected(syntax_here("EOF while parsing an object"));
      if (current() == '}') return std::unexpected(syntax_ahead("trailing comma"));
    }
  }

  Result<void> member_colon() {
    skip_space();
    if (at_end()) return std::unexpected(syntax_here("EOF while parsing an object"));
    if (current() != ':') return std::unexpected(syntax_ahead("expected `:`"));
    ++pos_;
    return {};
  }

  // ---- the declared shape ----

  Result<Json> any_value() {
    // Depth restarts at 0 here even inside nested lists and records; the syntax pass has already
    // held the whole document to the limit.
    Json out;
    if (auto read = value(&out, 0); !read) return std::unexpected(read.error());
    return out;
  }

  // A container is reported at its opening bracket and not read. A scalar is read first, so the
  // message can quote it and the position is its last byte: `"x"` for a boolean gives "invalid
  // type: string "x", expected a boolean".
  Fault wrong_type(const ValueSpec& spec) {
    skip_space();
    if (current() == '[') return ahead(ReadErrorKind::data, fmt::format("invalid type: sequence, expected {}", spec.expected()));
    if (current() == '{') return ahead(ReadErrorKind::data, fmt::format("invalid type: map, expected {}", spec.expected()));
    auto found = any_value();
    return here(ReadErrorKind::data, invalid_type_text(found ? *found : Json(), spec.expected()));
  }

  // Decides from the first byte whether the value can match the declared kind. Strings and
  // booleans then need no further check, while numbers, lists and records go to their own readers.
  Result<Json> read_value(const ValueSpec& spec) {
    skip_space();
    const unsigned char c = current();
    switch (spec.kind) {
      case ValueKind::any: return any_value();
      case ValueKind::string:
        if (c != '"') return std::unexpected(wrong_type(spec));
        return any_value();
      case ValueKind::boolean:
        if (c != 't' && c != 'f') return std::unexpected(wrong_type(spec));
        return any_value();
      case ValueKind::signed_integer:
      case ValueKind::unsigned_integer:
      case ValueKind::floating: {
        if (c != '-' && !is_digit(c)) return std::unexpected(wrong_type(spec));
        return read_number(spec);
      }
      case ValueKind::list: return read_list(spec);
      case ValueKind::record: return read_record_value(spec);
    }
    return std::unexpected(wrong_type(spec));
  }

  Result<Json> read_number(const ValueSpec& spec) {
    auto number = any_value();
    if (!number) return number;
    // Whole numbers are accepted for a floating field and converted, so `3` is stored as 3.0.
    if (spec.kind == ValueKind::floating) return Json(number->get<double>());
    if (number->is_number_float())
      return std::unexpected(here(ReadErrorKind::data, invalid_type_text(*number, spec.expected())));
    bool fits;
    // Widths outside 8 to 64 are pulled into that range, which keeps the shifts below defined. 64
    // is handled apart, because shifting a 64-bit value by 64 is undefined and the signed limit
    // would not fit. For 8 bits the limits are 255 unsigned, and -128 to 127 signed.
    const int bits = std::clamp(spec.bits, 8, 64);
    if (spec.kind == ValueKind::unsigned_integer) {
      const std::uint64_t max = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
      // A number written with a minus is stored as signed and so fails the first test, without
      // being compared as unsigned.
      fits = number->is_number_unsigned() && number->get<std::uint64_t>() <= max;
    } else {
      const std::int64_t max = bits == 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
      const std::int64_t min = -max - 1;
      // The two stored forms are compared separately: casting an unsigned value above the signed
      // maximum would turn it negative and could let it pass.
      fits = number->is_number_unsigned() ? number->get<std::uint64_t>() <= static_cast<std::uint64_t>(max)
                                          : number->get<std::int64_t>() >= min && number->get<std::int64_t>() <= max;
    }
    if (!fits)
      return std::unexpected(here(ReadErrorKind::data, fmt::format("invalid value: {}, expected {}",
                                                                   describe_json_value(*number), spec.expected())));
    return number;
  }

  // `spec.element` must be set, as `list_of` does. The loop can step over a comma unseen because
  // the syntax pass leaves nothing but a comma or `]` after an element.
  Result<Json> read_list(const ValueSpec& spec) {
    if (current() != '[') return std::unexpected(wrong_type(spec));
    ++pos_;
    Json out = Json::array();
    skip_space();
    if (current() == ']') {
      ++pos_;
      return out;
    }
    for (std::size_t i = 0;; ++i) {
      // The index is on the path just while its element is read. Popping before the failure test
      // is fine, since the fault already holds its path as text.
      path_.emplace_back(i);
      auto element = read_value(*spec.element);
      path_.pop_back();
      if (!element) return element;
      out.push_back(std::move(*element));
      skip_space();
      if (current() == ']') {
        ++pos_;
        return out;
      }
      ++pos_;  // the comma
    }
  }

  // A field's value; null stands for an absent optional field.
  Result<Json> read_field(const FieldSpec& field) {
    skip_space();
    // After the syntax pass a value starting with `n` can be nothing but `null`. Fields that are
    // not optional do not get this exception, so null is then judged by the declared kind.
    if (field.presence == Presence::optional && current() == 'n') return any_value();
    return read_value(field.value);
  }

  Result<Json> read_record_value(const ValueSpec& spec) {
    const RecordSpec& record = *spec.record;
    if (current() == '{') return read_record_object(record);
    if (current() == '[') return read_record_array(record);
    return std::unexpected(wrong_type(spec));
  }

  // Gives the result an entry for each declared field, so callers need not test for a key: an
  // absent optional field, or a defaulted one without a default function, becomes null. The first
  // missing required field in declaration order is the one reported, at the bracket that closed
  // the record.
  Result<Json> finish_record(const RecordSpec& record, std::vector<std::optional<Json>>& values) {
    Json out = Json::object();
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      const FieldSpec& field = record.fields[i];
      if (values[i]) {
        out[field.name] = std::move(*values[i]);
      } else if (field.presence == Presence::required) {
        return std::unexpected(here(ReadErrorKind::data, fmt::format("missing field `{}`", field.name)));
      } else if (field.presence == Presence::defaulted && field.default_value) {
        out[field.name] = field.default_value();
      } else {
        out[field.name] = nullptr;
      }
    }
    return out;
  }

  Result<Json> read_record_object(const RecordSpec& record) {
    ++pos_;
    // One slot per declared field, in the same order. An empty slot means "not given", which is
    // different from a slot holding null, so a field given as null still counts as present.
    std::vector<std::optional<Json>> values(record.fields.size());
    skip_space();
    while (current() != '}') {
      std::string key;
      if (auto read = string(&key); !read) return std::unexpected(read.error());
      // Compares the decoded key, so a name written with escapes matches as well.
      auto field = std::find_if(record.fields.begin(), record.fields.end(),
                                [&](const FieldSpec& f) { return f.name == key; });
      if (field == record.fields.end()) {
        if (record.unknown == UnknownFields::refuse)
          return std::unexpected(
              here(ReadErrorKind::data, fmt::format("unknown field `{}`, {}", key, one_of(record.fields))));
        if (auto colon = member_colon(); !colon) return std::unexpected(colon.error());
        // Moves past the value of an ignored field without building it.
        if (auto skipped = value(nullptr, 0); !skipped) return std::unexpected(skipped.error());
      } else {
        auto& slot = values[static_cast<std::size_t>(field - record.fields.begin())];
        // Unlike a plain object, where the later value wins, a record refuses a repeated key. The
        // position is the closing quote of the second key, and the path is that of the record, as
        // the key has not been added yet.
        if (slot) return std::unexpected(here(ReadErrorKind::data, fmt::format("duplicate field `{}`", key)));
        if (auto colon = member_colon(); !colon) return std::unexpected(colon.error());
        path_.emplace_back(key);
        auto read = read_field(*field);
        path_.pop_back();
        if (!read) return read;
        slot = std::move(*read);
      }
      skip_space();
      if (current() == ',') {
        ++pos_;
        skip_space();
      }
    }
    ++pos_;
    return finish_record(record, values);
  }

  // Reads a record written as an array, matching elements to fields by position. An array that
  // stops early is accepted if the remaining fields are defaulted; an optional field does not
  // qualify and must be written as null.
  Result<Json> read_record_array(const RecordSpec& record) {
    ++pos_;
    std::vector<std::optional<Json>> values(record.fields.size());
    bool ended = false;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      const FieldSpec& field = record.fields[i];
      if (!ended) {
        skip_space();
        // The comma belongs to the gap before element `i`, so it is taken here and not after the
        // previous field.
        if (i > 0 && current() == ',') {
          ++pos_;
          skip_space();
        }
        if (current() == ']') {
          ++pos_;
          ended = true;
        }
      }
      if (ended) {
        // `i` is the number of elements found: `[1]` for three fields, the second being required,
        // gives "invalid length 1, expected struct ... with 3 elements".
        if (field.presence != Presence::defaulted)
          return std::unexpected(
              here(ReadErrorKind::data, fmt::format("invalid length {}, expected {}", i, elements_text(record))));
        continue;
      }
      path_.emplace_back(i);
      auto read = read_field(field);
      path_.pop_back();
      if (!read) return read;
      values[i] = std::move(*read);
    }
    if (!ended) {
      skip_space();
      // A comma after the last field means more elements than fields. It is reported as a syntax
      // fault, hence without a path, at the start of the first extra element.
      if (current() == ',') {
        ++pos_;
        skip_space();
        return std::unexpected(syntax_ahead("trailing characters"));
      }
      ++pos_;  // the closing bracket
    }
    return finish_record(record, values);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Keys and indexes from the document down to the value being read. Pushes and pops are paired
  // around each nested read.
  std::vector<Segment> path_;
};

ReadError to_error(std::string_view text, const Fault& fault) {
  const std::size_t index = std::min(fault.index, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = index - line_start;
  return {fault.kind, fault.path, fmt::format("{} at line {} column {}", fault.message, line, column), line, column};
}

}  // namespace

ValueSpec ValueSpec::any() { return {}; }
ValueSpec ValueSpec::string() { return {.kind = ValueKind::string}; }
ValueSpec ValueSpec::boolean() { return {.kind = ValueKind::boolean}; }
ValueSpec ValueSpec::signed_integer(int bits) { return {.kind = ValueKind::signed_integer, .bits = bits}; }
ValueSpec ValueSpec::unsigned_integer(int bits) { return {.kind = ValueKind::unsigned_integer, .bits = bits}; }
ValueSpec ValueSpec::floating() { return {.kind = ValueKind::floating}; }

// The element is held through a shared pointer to const, so copies of the spec share one element
// that cannot be changed through them.
ValueSpec ValueSpec::list_of(ValueSpec element) {
  return {.kind = ValueKind::list, .element = std::make_shared<const ValueSpec>(std::move(element))};
}

ValueSpec ValueSpec::record_of(RecordSpec record) {
  return {.kind = ValueKind::record, .record = std::make_shared<const RecordSpec>(std::move(record))};
}

std::string ValueSpec::expected() const {
  switch (kind) {
    case ValueKind::any: return "any valid JSON value";
    case ValueKind::string: return "a string";
    case ValueKind::boolean: return "a boolean";
    case ValueKind::signed_integer: return fmt::format("i{}", bits);
    case ValueKind::unsigned_integer: return fmt::format("u{}", bits);
    case ValueKind::floating: return bits == 32 ? "f32" : "f64";
    case ValueKind::list: return "a sequence";
    // Needs `record` to be set, as `record_of` does.
    case ValueKind::record: return fmt::format("struct {}", record->name);
  }
  return "a value";
}

FieldSpec required(std::string name, ValueSpec value) {
  return {std::move(name), std::move(value), Presence::required, {}};
}

FieldSpec defaulted(std::string name, ValueSpec value, std::function<Json()> default_value) {
  return {std::move(name), std::move(value), Presence::defaulted, std::move(default_value)};
}

FieldSpec optional(std::string name, ValueSpec value) {
  return {std::move(name), std::move(value), Presence::optional, {}};
}

// Joins path and message, as in `port: invalid type: ...`. Faults of the whole document and syntax
// faults have no path and show the message alone.
std::string read_error_text(const ReadError& error) {
  if (error.path.empty()) return error.message;
  return error.path + ": " + error.message;
}

// Because the syntax pass finishes first, a malformed byte late in the text is reported ahead of a
// wrong type near its start. Both passes get the same `trailing`, so they agree on where the
// document ends.
std::expected<Json, ReadError> read_json(std::string_view text, const ValueSpec& spec, TrailingText trailing) {
  Reader syntax(text);
  if (auto checked = syntax.check_document(trailing); !checked) return std::unexpected(to_error(text, checked.error()));
  Reader data(text);
  auto read = data.read_document(spec, trailing);
  if (!read) return std::unexpected(to_error(text, read.error()));
  return std::move(*read);
}

std::expected<Json, ReadError> read_record(std::string_view text, const RecordSpec& spec, TrailingText trailing) {
  // The spec is copied into a temporary record value on each call. A caller that reads many texts
  // can build the `ValueSpec` once and use `read_json`.
  return read_json(text, ValueSpec::record_of(spec), trailing);
}

}  // namespace kestro::util
