#pragma once

// Strict JSON reading and the two JSON writers.
//
// nlohmann::json keeps the last of two equal keys and skips a byte-order mark
// silently, so documents are read by a SAX pass of our own into `json::Value`,
// which keeps every member of an object in document order (repeats included).
// Records are then taken out of a value with `RecordReader`, which applies the
// record rules: unknown keys ignored; a repeated known key, a missing required key
// or a value of the wrong kind refuse the record; a record may also come as an
// array of its values in field order (exact length).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace kav::json {

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

struct Value {
  // Integers that fit are kept exactly: non-negative ones as uint64, negative ones
  // as int64. Fractions, exponents and integers out of range are doubles.
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool is_object() const { return std::holds_alternative<Object>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  const Object* object() const { return std::get_if<Object>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  // The first member of that name, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
  }
};

inline constexpr std::size_t max_depth = 128;

struct ParseLimits {
  // The bytes the value tree may take in memory, as tree_bytes counts them. A document of
  // small values costs many times its text (a 2-byte array element is a 40-byte Value),
  // so a reader of hostile text bounds the tree as well as the text. None by default.
  std::size_t max_tree_bytes = static_cast<std::size_t>(-1);
};

// Parses one JSON document. Refused: invalid UTF-8 anywhere, a byte-order mark or
// anything but space, tab, CR or LF around the document, nesting deeper than
// max_depth, a tree larger than the limit (refused while it is built, so it never
// takes more), and any other syntax error. The error text names what was wrong.
Result<Value> parse(std::string_view text, ParseLimits limits = {});

// The bytes a value tree holds: its values and members with their containers' spare
// room, and the text of every string and key that does not fit in the string itself.
std::size_t tree_bytes(const Value& value);

// Converts to nlohmann's value tree (a repeated key keeps its last value).
nlohmann::json to_nlohmann(const Value& value);

// Reads one record out of a value. `fields` are the record's member names in field
// order; field(i) answers the value given for fields[i], or nullptr when absent.
class RecordReader {
 public:
  static Result<RecordReader> open(const Value& value, std::span<const std::string_view> fields);
  static Result<RecordReader> open(const Value& value,
                                   std::initializer_list<std::string_view> fields) {
    return open(value, std::span<const std::string_view>(fields.begin(), fields.size()));
  }
  // The reader points into the value, so a temporary value would leave it dangling.
  static Result<RecordReader> open(Value&&, std::span<const std::string_view>) = delete;
  static Result<RecordReader> open(Value&&, std::initializer_list<std::string_view>) = delete;

  const Value* field(std::size_t i) const { return values_.at(i); }

  // Typed access. "Required" refuses an absent member; "optional" answers nullopt
  // for an absent member or null. A value of another kind is refused. Integers
  // refuse fractions, negatives (for unsigned) and values out of range.
  Result<std::string> required_string(std::size_t i) const;
  Result<std::optional<std::string>> optional_string(std::size_t i) const;
  Result<bool> required_bool(std::size_t i) const;
  Result<std::optional<bool>> optional_bool(std::size_t i) const;
  Result<std::uint64_t> required_u64(std::size_t i) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::size_t i) const;
  Result<std::uint32_t> required_u32(std::size_t i) const;
  Result<std::int64_t> required_i64(std::size_t i) const;
  Result<std::int32_t> required_i32(std::size_t i) const;
  Result<double> required_f64(std::size_t i) const;
  Result<const Value*> required(std::size_t i) const;

  std::string_view name(std::size_t i) const { return names_.at(i); }

 private:
  std::vector<std::string_view> names_;
  std::vector<const Value*> values_;
};

// Shortest text that reads back as the same 32-bit float, with ".0" added to whole
// numbers ("1.0", "1.1", "0.5", "1e+20" stays as to_chars gives it). nullopt when
// the value is not finite.
std::optional<std::string> format_f32(float value);

// Writes JSON in a record's own field order (compact, or pretty with a two-blank
// indent and ": " between key and value). Strings must be valid UTF-8: invalid bytes
// are replaced lossily, so nothing invalid is ever written.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The member name; writes the comma first when the object already has a member.
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& u64(std::uint64_t value);
  Writer& i64(std::int64_t value);
  Writer& f32(float value);   // format_f32, or null when not finite
  Writer& f64(double value);  // nlohmann's form, null when not finite
  Writer& boolean(bool value);
  Writer& null();
  // A value tree, written compact with its keys in ascending byte order.
  Writer& value(const nlohmann::json& tree);

  // Whether the innermost open object or array already holds a member.
  bool has_member() const;

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  struct Level {
    bool is_object;
    bool has_member;
  };
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
  std::string out_;
};

// A value tree written compact with keys in ascending byte order (plain
// nlohmann::json). Invalid UTF-8 is replaced rather than thrown on.
std::string dump_tree(const nlohmann::json& tree);

}  // namespace kav::json
