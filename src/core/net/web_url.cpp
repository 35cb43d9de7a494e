/*
 * Turns the text of an absolute URL into a WebUrl by walking it byte by byte through a state
 * machine, and gives the result back in the forms a client sends or connects to. parse() trims the
 * input and moves an index over it; a state that meets a byte belonging to the next part steps the
 * index back so that the next state reads it again. Raw text collects in one shared buffer, which
 * is emptied between parts except where a drive letter passes from file_host into the path. Hosts
 * go to parse_host, which picks IPv6, opaque or domain handling and sends a domain ending in a
 * number on to parse_ipv4. Escaping happens as parts are stored, so the WebUrl methods only join
 * stored text.
 */
#include "core/net/web_url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include <fmt/format.h>
#include <unicode/uidna.h>

namespace kav::url {
namespace {

// 0 means that the scheme has no default port. "file" gets 0 too although is_special accepts it,
// so callers must not take 0 for a real port.
constexpr std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The caller must have checked is_hex(c) first; other bytes give meaningless values. 'F' becomes
// 'f' - 'a' + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// The percent-encode sets, each including the ones before it.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Tells whether a byte must be escaped in the given part of a URL. The first test covers controls,
// DEL and each byte of a multi-byte UTF-8 character, for every set. "%" is in no set, so escapes
// already in the input pass through without being escaped twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    // Builds on query rather than special_query, so "'" stays bare in a path while the query of an
    // https URL turns it into %27.
    case EncodeSet::path:
      // "^" stays as it is, as in the URL parser of the browsers and Node that the backend
      // runs on.
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// The unsigned copy matters: a byte above 0x7F in a signed char would give a negative index into
// digits. Byte 0xC3 is written as "%C3", with upper-case digits.
void append_encoded(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out.push_back(ch);
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0xF]);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands, not refused. "h%41" gives
    // "hA", while "%4" stays "%4".
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the host check because it sees a domain after decoding. A "%" still present there
// came from "%25" or from a broken escape, and either one makes the host invalid.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The standard's IPv4 number parser; nullopt is failure. Values that overflow 64 bits are
// clamped, which every caller refuses as out of range.
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  // Only a bare "0x" gets here, and it counts as zero. A lone "0" is shorter than two characters
  // and is read as decimal.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // The division tests for overflow before the multiplication can wrap. Once the value is
    // clamped, each further digit fails the same test, so it stays at the maximum.
    if (value >
        (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(radix)) {
      value = UINT64_MAX;
    } else {
      value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
  }
  return value;
}

// The result has at least one element, even for an empty input, which is why callers may use
// back() unchecked. The parts are views into the argument and must not outlive its text.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be read as an IPv4 address. One trailing dot is ignored, so
// "127.0.0.1." counts.
bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Needed besides ipv4_number: "08" is all digits but not valid octal. It still counts as a
  // number here, so parse_ipv4 then refuses the host instead of letting it pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  const std::size_t n = numbers.size();
  // The last number fills all the bytes that the earlier ones leave. With n parts it may use 5 - n
  // bytes: "0x7f.1" has two, so the last must be below 2^24, and the address is (127 << 24) + 1,
  // or 127.0.0.1. The shift relies on n being 1 to 4, which the checks above ensure.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - n));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                     (address >> 8) & 0xFF, address & 0xFF);
}

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end yields NUL, which matches no address character, so the look-ahead below
  // needs no bounds checks.
  const auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  const auto bad = [] { return fail("invalid IPv6 address"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // The piece before this index stays zero, and compress remembers where the pieces after "::"
    // begin. They are moved to the end once their number is known.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // The digits just read as hex were the first number of an embedded IPv4 address, so p goes
    // back to read them again as decimal.
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      // The IPv4 tail fills two pieces, so at most six may come before it.
      if (piece > 6) return bad();
      std::size_t numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            // A number that is already 0 may not take another digit, so leading zeros such as "01"
            // are refused.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return bad();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return bad();
          ++p;
        }
        // Two numbers share a piece: 192 then 168 gives 0xC0A8. The piece index moves on after the
        // second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" must be followed by something, so "1:" fails. In "1::" the second colon is
      // left for the next round, which records the compression.
      if (p >= in.size()) return bad();
    } else if (p < in.size()) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For "::1"
    // compress is 1 and piece is 2, so one swap puts address[1] into address[7]. Without "::"
    // exactly eight pieces are required.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<std::size_t> best;
  // Starting at 1 rules out a single zero piece, and the strict comparison below keeps the first
  // of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best && *best == i) {
      // After an earlier piece one ":" has already been written, so a second completes the "::".
      // At the very start both are needed.
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// UTS 46 processing with the standard's options (no hyphen or length checks).
Result<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII names only need lower-casing and skip ICU. A label starting with "xn--" does not
  // take this path, because its Punycode has to be validated.
  if (ascii) {
    bool punycode = false;
    for (auto label : split_dots(domain)) {
      if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
          label[2] == '-' && label[3] == '-') {
        punycode = true;
      }
    }
    if (!punycode) {
      std::string out = domain;
      std::transform(out.begin(), out.end(), out.begin(), lower);
      return out;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  if (U_FAILURE(status)) return fail("invalid host");
  // If the converted name does not fit, ICU sets a failure status and the host is refused rather
  // than cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // These findings do not make a host invalid here; any other error bit does. Since empty labels
  // are let through, an empty result has to be caught separately below.
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return fail("invalid host");
  out.resize(static_cast<std::size_t>(length));
  if (out.empty()) return fail("invalid host");
  return out;
}

Result<std::string> parse_host(std::string_view in, bool not_special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  // Hosts of schemes that are not special are kept nearly as written: no lower-casing, no decoding
  // and no IPv4 reading. Controls and non-ASCII bytes that are not forbidden outright are escaped.
  if (not_special) {
    std::string out;
    for (char c : in) {
      if (c != '%' && forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return fail("invalid host");
      }
      append_encoded(out, c, EncodeSet::c0_control);
    }
    return out;
  }
  // The order matters. Decoding comes first so that "h%41.example" becomes "ha.example", and the
  // forbidden check comes after the mapping so that a "/" hidden as "%2F" is caught.
  auto ascii = domain_to_ascii(percent_decode(in));
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail("invalid host");
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// With normalized set only "C:" matches; otherwise "C|" does too, the form that the path state
// rewrites to "C:".
bool windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

// Escaped dots count as dots, because the path buffer keeps "%2e" as it was typed.
bool double_dot(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), lower);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

enum class State {
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

bool WebUrl::special() const {
  return is_special(scheme);
}

std::uint16_t WebUrl::port_or_default() const {
  return port ? *port : default_port(scheme);
}

// Each segment brings its own leading "/", so a trailing slash is stored as an empty last segment:
// {"a", ""} gives "/a/". An opaque path is returned as it is, without a slash.
std::string WebUrl::serialized_path() const {
  if (opaque_path) return path.empty() ? std::string() : path.front();
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string WebUrl::path_and_query() const {
  std::string out = serialized_path();
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

std::string WebUrl::host_for_connect() const {
  if (!host) return {};
  if (host->size() >= 2 && host->front() == '[') return host->substr(1, host->size() - 2);
  return *host;
}

Result<WebUrl> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  // Removed throughout the text before parsing, so a line break inside a path or host joins its
  // two sides.
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  WebUrl url;
  if (input.empty() || !is_alpha(input[0])) return fail("relative URL without a base");
  std::string buffer;
  State state = State::scheme;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // Bytes are read as unsigned values from 0 to 255, so -1 cannot be mistaken for one of them.
  constexpr int eof = -1;
  const auto size = static_cast<std::ptrdiff_t>(input.size());

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(p)]) : eof;
    const auto remaining = [&]() -> std::string_view {
      return p + 1 < size ? std::string_view(input).substr(static_cast<std::size_t>(p + 1))
                          : std::string_view();
    };
    // Worked out anew for each byte because the scheme is only known once its ":" has been read. A
    // backslash separates parts only in special URLs.
    const bool special = url.special();
    const bool slashish = c == '/' || (special && c == '\\');
    switch (state) {
      case State::scheme:
        if (c != eof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) ||
                         c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining().starts_with('/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            // Creates the single text that the opaque_path state appends to through path.front().
            url.path.emplace_back();
            state = State::opaque_path;
          }
        } else {
          return fail("relative URL without a base");
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining().starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier "@" turns out to have belonged to the credentials, so it is put back in
          // escaped form. Only the last "@" before the host separates the two.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first ":" ends the user name; later ones are part of the password and are stored
            // as %3A.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == eof || slashish || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return fail("invalid credentials");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Colons between brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == eof || slashish || c == '?' || c == '#') {
          --p;
          if (special && buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (c != eof && is_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == eof || slashish || c == '?' || c == '#') {
          // A ":" with no digits after it is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint64_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint64_t>(d - '0');
              // Checked after each digit, so a long run of digits cannot overflow the sum.
              if (port > 65535) return fail("invalid port");
            }
            if (port == default_port(url.scheme) && default_port(url.scheme) != 0) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail("invalid port");
        }
        break;

      case State::file:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (windows_drive_letter(buffer, false)) {
            state = State::path;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            url.host = (*host == "localhost") ? std::string() : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        // A special URL enters the path state even at the end of the input, which stores one empty
        // segment and so gives "/". Other schemes may end with no path at all.
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == eof || slashish || c == '?' || c == '#') {
          if (double_dot(buffer)) {
            if (!url.path.empty() && !(url.scheme == "file" && url.path.size() == 1 &&
                                       windows_drive_letter(url.path.front(), true))) {
              url.path.pop_back();
            }
            // A path that ends in a dot segment keeps its trailing slash: "/a/b/.." gives "/a/".
            // When a slash follows, the next segment supplies it.
            if (!slashish) url.path.emplace_back();
          } else if (single_dot(buffer) && !slashish) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer, false)) {
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != eof) {
          append_encoded(url.path.front(), static_cast<char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == eof) {
          for (char b : buffer) {
            // The query was set to an empty text when this state was entered, so it can be
            // dereferenced here.
            append_encoded(*url.query, b, special ? EncodeSet::special_query : EncodeSet::query);
          }
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::fragment:
        if (c != eof) append_encoded(*url.fragment, static_cast<char>(c), EncodeSet::fragment);
        break;
    }
    if (c == eof && p >= size) break;
  }
  return url;
}

}  // namespace kav::url
