#include "core/text/json.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "core/text/unicode.h"

namespace kav::json {

const Value* Value::find(std::string_view key) const {
  const Object* members = object();
  if (members == nullptr) return nullptr;
  for (const auto& [name, value] : *members) {
    if (name == key) return &value;
  }
  return nullptr;
}

namespace {

using Sax = nlohmann::json_sax<nlohmann::json>;

// nlohmann's lexer takes a string one byte at a time into a buffer (about 4 ns a byte
// here), so a document that carries a long text, such as a file chunk's base64, spends
// nearly all its parse there. Long strings that hold no escape and no control character
// are therefore cut out of the document before it is parsed (left as "") and put back by
// position. The document keeps its tokens, so it parses exactly when the original does;
// an error is taken from the original document, so its text and place stay the same.
struct CutString {
  std::size_t ordinal;  // among the document's string literals, keys included
  std::size_t begin;    // the content's offset in the original document
  std::size_t length;
};

constexpr std::size_t min_cut_length = 64;

// The offset of the first quote, backslash or control character at or after `from`, or
// the text's size.
std::size_t next_special(std::string_view text, std::size_t from) {
  const char* data = text.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i highest_control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, highest_control), v);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return i + __builtin_ctz(mask);
  }
#endif
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return text.size();
}

// The strings worth cutting out of `text`, in document order.
std::vector<CutString> long_plain_strings(std::string_view text) {
  std::vector<CutString> cut;
  std::size_t ordinal = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t open = text.find('"', i);
    if (open == std::string_view::npos) return cut;
    const std::size_t begin = open + 1;
    bool plain = true;
    std::size_t at = begin;
    for (;;) {
      at = next_special(text, at);
      if (at >= text.size()) return cut;  // unterminated: the parse says so
      if (text[at] == '"') break;
      plain = false;
      // An escape takes the byte after the backslash with it; a control character is an
      // error that the parse will report.
      at += text[at] == '\\' ? 2 : 1;
    }
    if (plain && at - begin >= min_cut_length) cut.push_back({ordinal, begin, at - begin});
    ++ordinal;
    i = at + 1;
  }
}

std::string without(std::string_view text, std::span<const CutString> cut) {
  std::string out;
  std::size_t kept = text.size();
  for (const CutString& c : cut) kept -= c.length;
  out.reserve(kept);
  std::size_t from = 0;
  for (const CutString& c : cut) {
    out.append(text.substr(from, c.begin - from));
    from = c.begin + c.length;
  }
  out.append(text.substr(from));
  return out;
}

// The heap bytes of a string: none while the text fits in the string itself.
std::size_t heap_bytes(const std::string& text) {
  static const std::size_t in_place = std::string().capacity();
  return text.capacity() > in_place ? text.capacity() + 1 : 0;
}

// Builds a Value in document order. nlohmann's own DOM builders would merge
// repeated keys, which the record rules must see. It counts what the tree takes as it
// grows (as tree_bytes counts it) and stops at the limit.
class Builder final : public Sax {
 public:
  Value root;
  std::optional<std::string> error;
  bool over_limit = false;

  bool null() override { return put(Value{nullptr}); }
  bool boolean(bool v) override { return put(Value{v}); }
  bool number_integer(number_integer_t v) override { return put(Value{std::int64_t{v}}); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value{std::uint64_t{v}}); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value{double{v}}); }
  bool string(string_t& v) override {
    std::string text = take(v);
    const std::size_t heap = heap_bytes(text);
    return put(Value{std::move(text)}) && count(heap);
  }
  bool binary(binary_t&) override {
    error = "invalid JSON: binary value";
    return false;
  }

  bool start_object(std::size_t) override { return open(Value{Object{}}); }
  bool key(string_t& name) override {
    Object& members = std::get<Object>(stack_.back()->v);
    const std::size_t room = members.capacity();
    members.emplace_back(take(name), Value{});
    return count((members.capacity() - room) * sizeof(Member) + heap_bytes(members.back().first));
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value{Array{}}); }
  bool end_array() override { return close(); }

  // `cut` lists the strings left out of `document`, whose contents are in `original`.
  Builder(std::string_view document, std::size_t max_tree_bytes,
          std::span<const CutString> cut = {}, std::string_view original = {})
      : document_(document), cut_(cut), original_(original), max_tree_bytes_(max_tree_bytes) {}

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex) != nullptr) {
      // "number overflow parsing '<the whole token>'": the token stays out, as any
      // document content does.
      error = fmt::format("invalid JSON at {}: number overflow", place(position));
      return false;
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string_view text = ex.what();
    if (auto pos = text.find("] "); pos != std::string_view::npos) text.remove_prefix(pos + 2);
    constexpr std::string_view lead = "parse error";
    if (text.starts_with(lead)) text.remove_prefix(lead.size());
    // The "last read" part quotes the document, which may hold secrets: leave it out.
    std::string out = fmt::format("invalid JSON{}", text);
    if (auto start = out.find("; last read: '"); start != std::string::npos) {
      auto end = out.rfind("'; expected ");
      out.erase(start,
                end == std::string::npos || end < start ? std::string::npos : end + 1 - start);
    }
    error = std::move(out);
    return false;
  }

 private:
  // "line 1, column 5" for the byte after the token that ends at `position`, counted as
  // nlohmann counts them in its own errors.
  std::string place(std::size_t position) const {
    const std::string_view before = document_.substr(0, std::min(position, document_.size()));
    const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const auto last_newline = before.rfind('\n');
    const std::size_t column =
        last_newline == std::string_view::npos ? before.size() : before.size() - last_newline - 1;
    return fmt::format("line {}, column {}", line, column);
  }

  // The string literal's text: its own, or the original content of a string that was cut
  // out of the document (every literal comes here once, in document order).
  std::string take(string_t& parsed) {
    const std::size_t ordinal = strings_++;
    if (next_cut_ < cut_.size() && cut_[next_cut_].ordinal == ordinal) {
      const CutString& c = cut_[next_cut_++];
      return std::string(original_.substr(c.begin, c.length));
    }
    return std::move(parsed);
  }

  std::string_view document_;
  std::span<const CutString> cut_;
  std::string_view original_;
  std::size_t strings_ = 0;
  std::size_t next_cut_ = 0;
  std::size_t max_tree_bytes_;
  std::size_t tree_bytes_ = 0;

  bool count(std::size_t bytes) {
    tree_bytes_ += bytes;
    if (tree_bytes_ <= max_tree_bytes_) return true;
    error = fmt::format("invalid JSON: the document takes more than {} bytes as a value tree",
                        max_tree_bytes_);
    over_limit = true;
    return false;
  }

  // The containers on the stack stay put: a parent gets no new member while a
  // child of it is open.
  Value* put(Value value) {
    if (stack_.empty()) {
      root = std::move(value);
      return count(sizeof(Value)) ? &root : nullptr;
    }
    Value& top = *stack_.back();
    if (auto* array = std::get_if<Array>(&top.v)) {
      const std::size_t room = array->capacity();
      Value& added = array->emplace_back(std::move(value));
      return count((array->capacity() - room) * sizeof(Value)) ? &added : nullptr;
    }
    Value& slot = std::get<Object>(top.v).back().second;  // counted with its key
    slot = std::move(value);
    return &slot;
  }

  bool open(Value container) {
    if (stack_.size() == max_depth) {
      error = fmt::format("invalid JSON: nesting deeper than {} levels", max_depth);
      return false;
    }
    Value* opened = put(std::move(container));
    if (opened == nullptr) return false;
    stack_.push_back(opened);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;
};

nlohmann::json convert(const Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Array>) {
          nlohmann::json out = nlohmann::json::array();
          for (const Value& item : v) out.push_back(convert(item));
          return out;
        } else if constexpr (std::is_same_v<T, Object>) {
          nlohmann::json out = nlohmann::json::object();
          for (const auto& [name, item] : v) out[name] = convert(item);
          return out;
        } else {
          return nlohmann::json(v);
        }
      },
      value.v);
}

}  // namespace

Result<Value> parse(std::string_view text, ParseLimits limits) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON: byte-order mark");
  if (!unicode::is_valid_utf8(text)) return fail("invalid JSON: not valid UTF-8");
  // nlohmann's lexer takes a NUL byte as the end of the input and would ignore what
  // follows; a raw NUL is never valid JSON.
  if (text.find('\0') != std::string_view::npos) return fail("invalid JSON: a NUL byte");
  const auto run = [](std::string_view document, Builder& builder) {
    return nlohmann::json::sax_parse(document.data(), document.data() + document.size(), &builder,
                                     nlohmann::json::input_format_t::json, /*strict=*/true,
                                     /*ignore_comments=*/false);
  };
  if (const std::vector<CutString> cut = long_plain_strings(text); !cut.empty()) {
    const std::string shorter = without(text, cut);
    Builder builder(shorter, limits.max_tree_bytes, cut, text);
    if (run(shorter, builder)) return std::move(builder.root);
    // The same tree again would pass the limit again.
    if (builder.over_limit) return fail(*builder.error);
  }
  Builder builder(text, limits.max_tree_bytes);
  if (!run(text, builder)) return fail(builder.error.value_or("invalid JSON"));
  return std::move(builder.root);
}

namespace {

std::size_t held_bytes(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return heap_bytes(v);
        } else if constexpr (std::is_same_v<T, Array>) {
          std::size_t bytes = v.capacity() * sizeof(Value);
          for (const Value& item : v) bytes += held_bytes(item);
          return bytes;
        } else if constexpr (std::is_same_v<T, Object>) {
          std::size_t bytes = v.capacity() * sizeof(Member);
          for (const auto& [name, item] : v) bytes += heap_bytes(name) + held_bytes(item);
          return bytes;
        } else {
          return 0;
        }
      },
      value.v);
}

}  // namespace

std::size_t tree_bytes(const Value& value) {
  return sizeof(Value) + held_bytes(value);
}

nlohmann::json to_nlohmann(const Value& value) {
  return convert(value);
}

// ---- RecordReader ----

Result<RecordReader> RecordReader::open(const Value& value,
                                        std::span<const std::string_view> fields) {
  RecordReader reader;
  reader.names_.assign(fields.begin(), fields.end());
  reader.values_.assign(fields.size(), nullptr);
  if (const Object* members = value.object()) {
    for (const auto& [name, member] : *members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (name != fields[i]) continue;
        if (reader.values_[i] != nullptr) return fail(fmt::format("repeated key \"{}\"", name));
        reader.values_[i] = &member;
        break;
      }
    }
    return reader;
  }
  if (const Array* items = value.array()) {
    if (items->size() != fields.size()) {
      return fail(
          fmt::format("expected an array of {} values, found {}", fields.size(), items->size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) reader.values_[i] = &(*items)[i];
    return reader;
  }
  return fail("expected an object or an array");
}

namespace {

std::unexpected<Error> wrong_kind(std::string_view name, std::string_view kind) {
  return fail(fmt::format("\"{}\" must be {}", name, kind));
}

std::unexpected<Error> out_of_range(std::string_view name) {
  return fail(fmt::format("\"{}\" is out of range", name));
}

// A number written with a fraction or an exponent (or an integer too large for 64
// bits, which the parser can only give as a double) is not an integer.
std::unexpected<Error> refuse_double(std::string_view name, double d) {
  if (std::trunc(d) == d && std::fabs(d) >= 9223372036854775808.0) return out_of_range(name);
  return wrong_kind(name, "an integer");
}

}  // namespace

Result<const Value*> RecordReader::required(std::size_t i) const {
  const Value* value = values_.at(i);
  if (value == nullptr) return fail(fmt::format("missing key \"{}\"", names_.at(i)));
  return value;
}

Result<std::string> RecordReader::required_string(std::size_t i) const {
  auto value = required(i);
  if (!value) return fail(value.error());
  if (const std::string* s = (*value)->string()) return *s;
  return wrong_kind(names_[i], "a string");
}

Result<std::optional<std::string>> RecordReader::optional_string(std::size_t i) const {
  const Value* value = values_.at(i);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (const std::string* s = value->string()) return std::optional<std::string>(*s);
  return wrong_kind(names_[i], "a string or null");
}

Result<bool> RecordReader::required_bool(std::size_t i) const {
  auto value = required(i);
  if (!value) return fail(value.error());
  if (const bool* b = std::get_if<bool>(&(*value)->v)) return *b;
  return wrong_kind(names_[i], "true or false");
}

Result<std::optional<bool>> RecordReader::optional_bool(std::size_t i) const {
  const Value* value = values_.at(i);
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  if (const bool* b = std::get_if<bool>(&value->v)) return std::optional<bool>(*b);
  return wrong_kind(names_[i], "true, false or null");
}

namespace {

Result<std::uint64_t> to_u64(const Value& value, std::string_view name) {
  if (const auto* u = std::get_if<std::uint64_t>(&value.v)) return *u;
  if (std::holds_alternative<std::int64_t>(value.v)) {
    // The parser gives "-0" as a signed zero; it is still zero.
    if (std::get<std::int64_t>(value.v) == 0) return 0;
    return fail(fmt::format("\"{}\" must not be negative", name));
  }
  if (const auto* d = std::get_if<double>(&value.v)) return refuse_double(name, *d);
  return wrong_kind(name, "an integer");
}

Result<std::int64_t> to_i64(const Value& value, std::string_view name) {
  if (const auto* s = std::get_if<std::int64_t>(&value.v)) return *s;
  if (const auto* u = std::get_if<std::uint64_t>(&value.v)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return out_of_range(name);
    }
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* d = std::get_if<double>(&value.v)) return refuse_double(name, *d);
  return wrong_kind(name, "an integer");
}

}  // namespace

Result<std::uint64_t> RecordReader::required_u64(std::size_t i) const {
  auto value = required(i);
  if (!value) return fail(value.error());
  return to_u64(**value, names_[i]);
}

Result<std::optional<std::uint64_t>> RecordReader::optional_u64(std::size_t i) const {
  const Value* value = values_.at(i);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  auto u = to_u64(*value, names_[i]);
  if (!u) return fail(u.error());
  return std::optional<std::uint64_t>(*u);
}

Result<std::uint32_t> RecordReader::required_u32(std::size_t i) const {
  auto u = required_u64(i);
  if (!u) return fail(u.error());
  if (*u > std::numeric_limits<std::uint32_t>::max()) return out_of_range(names_[i]);
  return static_cast<std::uint32_t>(*u);
}

Result<std::int64_t> RecordReader::required_i64(std::size_t i) const {
  auto value = required(i);
  if (!value) return fail(value.error());
  return to_i64(**value, names_[i]);
}

Result<std::int32_t> RecordReader::required_i32(std::size_t i) const {
  auto s = required_i64(i);
  if (!s) return fail(s.error());
  if (*s < std::numeric_limits<std::int32_t>::min() ||
      *s > std::numeric_limits<std::int32_t>::max()) {
    return out_of_range(names_[i]);
  }
  return static_cast<std::int32_t>(*s);
}

Result<double> RecordReader::required_f64(std::size_t i) const {
  auto value = required(i);
  if (!value) return fail(value.error());
  const auto& v = (*value)->v;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  if (const auto* s = std::get_if<std::int64_t>(&v)) return static_cast<double>(*s);
  return wrong_kind(names_[i], "a number");
}

// ---- writing ----

std::optional<std::string> format_f32(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  assert(ec == std::errc());
  std::string out(buffer, end);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string dump_tree(const nlohmann::json& tree) {
  return tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void append_string(std::string& out, std::string_view text) {
  // nlohmann's escaping, on text made valid first so that dump() cannot throw.
  if (unicode::is_valid_utf8(text)) {
    out += nlohmann::json(text).dump();
  } else {
    out += nlohmann::json(unicode::decode_utf8_lossy(text)).dump();
  }
}

}  // namespace

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * levels_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  assert(!level.is_object && "a value in an object needs its key first");
  if (level.has_member) out_.push_back(',');
  level.has_member = true;
  if (pretty_) newline_indent();
}

bool Writer::has_member() const {
  return !levels_.empty() && levels_.back().has_member;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({true, false});
  return *this;
}

Writer& Writer::end_object() {
  assert(!levels_.empty() && levels_.back().is_object && !after_key_);
  const bool had_member = levels_.back().has_member;
  levels_.pop_back();
  if (pretty_ && had_member) newline_indent();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({false, false});
  return *this;
}

Writer& Writer::end_array() {
  assert(!levels_.empty() && !levels_.back().is_object);
  const bool had_member = levels_.back().has_member;
  levels_.pop_back();
  if (pretty_ && had_member) newline_indent();
  out_.push_back(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().is_object && !after_key_);
  Level& level = levels_.back();
  if (level.has_member) out_.push_back(',');
  level.has_member = true;
  if (pretty_) newline_indent();
  append_string(out_, name);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
  return *this;
}

Writer& Writer::u64(std::uint64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
  return *this;
}

Writer& Writer::i64(std::int64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
  return *this;
}

Writer& Writer::f32(float value) {
  before_value();
  out_ += format_f32(value).value_or("null");
  return *this;
}

Writer& Writer::f64(double value) {
  before_value();
  out_ += nlohmann::json(value).dump();  // "null" for a non-finite value
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(const nlohmann::json& tree) {
  before_value();
  out_ += dump_tree(tree);
  return *this;
}

}  // namespace kav::json
