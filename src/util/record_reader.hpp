// Reading JSON text into declared records, field by field, the way a strict
// typed reader does: a key that is missing, given twice or of the wrong type is
// an error that names the field and the place in the text where the fault was
// seen ("missing field `state` at line 1 column 17").
//
// The text is read in two passes. The first checks the syntax alone, so a
// document that is not well-formed is always reported as such (a `syntax`
// error) even when an earlier value would not have fit the record; the second
// reads the declared shape (a `data` error when it does not fit).
//
//   RecordSpec spec{"SetStateRequest", {required("state", ValueSpec::string()),
//                                       required("detail", ValueSpec::string())}};
//   auto record = read_record(body, spec);   // Json object {"detail": ..., "state": ...}
//
// A record may also be written as a JSON array of its fields in declaration
// order ("struct SetStateRequest with 2 elements"); missing trailing elements
// take their defaults when declared `defaulted`, extra elements are a syntax
// fault ("trailing characters").
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace kestro::util {

// Nesting deeper than this is refused as malformed ("recursion limit
// exceeded"): the reader recurses, and a hostile document must not exhaust the stack.
inline constexpr std::size_t record_reader_max_depth = json_max_depth;

enum class ValueKind { any, string, boolean, signed_integer, unsigned_integer, floating, list, record };

struct RecordSpec;

// What one value must be.
struct ValueSpec {
  ValueKind kind = ValueKind::any;
  int bits = 64;                             // integers: i8..i64, u8..u64
  std::shared_ptr<const ValueSpec> element;  // list
  std::shared_ptr<const RecordSpec> record;  // record

  static ValueSpec any();  // every JSON value, null included
  static ValueSpec string();
  static ValueSpec boolean();
  static ValueSpec signed_integer(int bits = 64);
  static ValueSpec unsigned_integer(int bits = 64);
  static ValueSpec floating();  // integers are accepted as well
  static ValueSpec list_of(ValueSpec element);
  static ValueSpec record_of(RecordSpec record);

  // How an error names what was expected: "a string", "u16", "a sequence", "struct X".
  std::string expected() const;
};

enum class Presence {
  required,   // absent: "missing field"
  defaulted,  // absent: the field's default; null is still of the wrong type
  optional,   // absent or null: null in the result
};

struct FieldSpec {
  std::string name;
  ValueSpec value;
  Presence presence = Presence::required;
  // `defaulted`: worked out each time the field is absent (a date, say).
  std::function<Json()> default_value;
};

FieldSpec required(std::string name, ValueSpec value);
FieldSpec defaulted(std::string name, ValueSpec value, std::function<Json()> default_value);
FieldSpec optional(std::string name, ValueSpec value);

enum class UnknownFields {
  ignore,  // skipped whatever their value
  refuse,  // "unknown field `x`, expected `a` or `b`"
};

struct RecordSpec {
  std::string name;  // as errors name the record: "struct <name>"
  std::vector<FieldSpec> fields;
  UnknownFields unknown = UnknownFields::ignore;
};

enum class ReadErrorKind {
  syntax,  // not well-formed JSON (or an array form with too many elements)
  data,    // well-formed, but not the declared shape
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::syntax;
  // Where the faulty value sits: "session_id", "messages[0].role", "[0]";
  // empty for the document itself and for syntax faults.
  std::string path;
  // The description with its position: "EOF while parsing an object at line 1 column 9".
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;  // byte column; 0 before the first byte of a line
};

// "<path>: <message>", or the message alone when the path is empty.
std::string read_error_text(const ReadError& error);

// What happens to content after the first complete JSON value.
enum class TrailingText {
  refuse,  // anything but white space: "trailing characters"
  ignore,  // not examined, not even for syntax
};

// Reads `text` as one value of `spec`. A record becomes a JSON object holding
// every declared field (absent optional fields as null); unknown fields are
// dropped. Free-form values (`any`) keep the later value of a key given twice.
std::expected<Json, ReadError> read_json(std::string_view text, const ValueSpec& spec,
                                         TrailingText trailing = TrailingText::refuse);

std::expected<Json, ReadError> read_record(std::string_view text, const RecordSpec& spec,
                                           TrailingText trailing = TrailingText::refuse);

}  // namespace kestro::util
