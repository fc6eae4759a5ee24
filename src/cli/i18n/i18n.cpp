/*
 * Finds a message by key in one of two language tables and fills its printf-style verbs with typed
 * arguments. Lookup turns the key into a position through one index shared by both languages, and
 * an atomic language number picks the array to read there. T then returns the stored string itself
 * or passes it to Format, which scans the text once, renders arguments through the Arg methods and
 * sends "%q" through Quote as well. The tables stay unchanged once built, so lookups need no
 * mutex; the set of unknown keys grows and has one.
 */
#include "cli/i18n/i18n.h"

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "cli/i18n/tables.h"

namespace zedod::cli::i18n {
namespace {

// 0: English, 1: Chinese.
std::atomic<int> current_language{0};

// The tables as owned strings, so that T without arguments can hand out a
// reference, and the index from key to position. Built on first use (a
// thread-safe static), never changed afterwards.
struct Catalogue {
  std::unordered_map<std::string_view, size_t> index;
  std::array<std::string, tables::kKeyCount> texts[2];

  Catalogue() {
    index.reserve(tables::kKeyCount);
    for (size_t i = 0; i < tables::kKeyCount; ++i) {
      // emplace keeps the first entry for a key, so the texts of a later duplicate would be
      // unreachable.
      index.emplace(tables::kKeys[i], i);
      texts[0][i] = std::string(tables::kEnglish[i]);
      texts[1][i] = std::string(tables::kChinese[i]);
    }
  }
};

const Catalogue& Tables() {
  static const Catalogue* catalogue = new Catalogue();  // never destroyed: T may run at exit
  return *catalogue;
}

// Keys in no table, kept so T can return a reference to them. Only keys
// the code itself names end up here.
const std::string& UnknownKey(std::string_view key) {
  static std::mutex mu;
  // Inserting into a std::set never moves its elements, so references returned earlier stay valid.
  // std::less<> lets find take the view without building a string.
  static auto* unknown = new std::set<std::string, std::less<>>();
  std::lock_guard lock(mu);
  auto it = unknown->find(key);
  if (it == unknown->end()) it = unknown->emplace(key).first;
  return *it;
}

const std::string* Lookup(std::string_view key) {
  const Catalogue& c = Tables();
  auto it = c.index.find(key);
  if (it == c.index.end()) return nullptr;
  // The language is read once per lookup, so a concurrent switch gives one language or the other,
  // never a mix. Relaxed order is enough because the number guards no other data: both arrays are
  // complete before Tables returns.
  return &c.texts[current_language.load(std::memory_order_relaxed) == 1 ? 1 : 0][it->second];
}

std::string Decimal(int64_t v) { return fmt::format("{}", v); }

// Decodes the UTF-8 sequence at text[i]; returns its length, or 0 when
// the bytes there are not valid UTF-8.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(text[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  // Checked before the loop below, which reads len - 1 further bytes.
  if (len == 0 || i + len > text.size()) return 0;
  cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3f);
  }
  // Smallest code point for each length, indexed by len; anything lower is overlong. The bytes c0
  // af decode to 0x2f, below 0x80, and are rejected.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

bool IsSupported(std::string_view language) { return language == "en" || language == "zh"; }

void Set(std::string_view language) {
  if (IsSupported(language)) current_language.store(language == "zh" ? 1 : 0);
}

std::string_view Current() { return current_language.load() == 1 ? "zh" : "en"; }

std::string_view DisplayName(std::string_view language) {
  return language == "zh" ? "简体中文" : "English";
}

std::string Arg::Plain() const {
  switch (kind_) {
    case Kind::kText: return std::string(text_);
    case Kind::kError: return err_->What();
    case Kind::kInt: return Decimal(int_);
    case Kind::kUint: return fmt::format("{}", uint_);
    case Kind::kFloat: return fmt::format("{}", float_);
    case Kind::kBool: return int_ != 0 ? "true" : "false";
  }
  return {};
}

std::string Arg::Integer() const {
  if (kind_ == Kind::kFloat) return fmt::format("{:.0f}", float_);
  return Plain();
}

std::string Arg::Fixed(int decimals) const {
  switch (kind_) {
    case Kind::kFloat: return fmt::format("{:.{}f}", float_, decimals);
    // Converted so that the precision applies: 7 with one decimal gives "7.0".
    case Kind::kInt: return fmt::format("{:.{}f}", static_cast<double>(int_), decimals);
    case Kind::kUint: return fmt::format("{:.{}f}", static_cast<double>(uint_), decimals);
    default: return Plain();
  }
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) {
      // Only one byte is escaped before decoding resumes at the next, so valid text after a bad
      // byte survives.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Format(std::string_view text, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(text.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    // "%", an optional ".N", the verb.
    size_t start = i;
    size_t j = i + 1;
    int decimals = -1;
    if (text[j] == '.') {
      // The loop takes at most two digits, so decimals cannot exceed 99. In "%.999f" the third 9
      // lands in the verb's place and the text stays as written.
      size_t d = j + 1;
      while (d < text.size() && text[d] >= '0' && text[d] <= '9' && d - j <= 2) ++d;
      if (d > j + 1 && d < text.size()) {
        std::from_chars(text.data() + j + 1, text.data() + d, decimals);
        j = d;
      }
    }
    char verb = text[j];
    // A precision goes with 'f' and nothing else, and 'f' needs one: "%f" and "%.2d" are both left
    // alone.
    bool known = verb == '%' ? decimals < 0
                             : (decimals >= 0 ? verb == 'f'
                                              : verb == 's' || verb == 'v' || verb == 'd' || verb == 'q');
    if (!known) {
      // Only the percent sign is copied; the scan goes on right behind it, so a real verb further
      // on is still found.
      out.push_back(c);
      continue;
    }
    i = j;
    // Handled before the argument check, since "%%" uses up no argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out.append(text.substr(start, j + 1 - start));
      continue;
    }
    const Arg& a = *next++;
    switch (verb) {
      case 'd': out += a.Integer(); break;
      case 'f': out += a.Fixed(decimals); break;
      case 'q': out += Quote(a.Plain()); break;
      default: out += a.Plain(); break;
    }
  }
  return out;
}

const std::string& T(std::string_view key) {
  const std::string* text = Lookup(key);
  return text != nullptr ? *text : UnknownKey(key);
}

std::string T(std::string_view key, std::initializer_list<Arg> args) {
  const std::string* text = Lookup(key);
  // Returned without Format, so a percent sign in an unknown key is not read as a verb, and the
  // key is not stored.
  if (text == nullptr) return std::string(key);
  return Format(*text, args);
}

}  // namespace zedod::cli::i18n
