#include "commands/sse.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"

namespace heathstall::commands {

// ---------------------------------------------------------------------------
// Events

StreamEvent StreamEvent::delta(std::string text) {
  StreamEvent e;
  e.type = Type::Delta;
  e.text = std::move(text);
  return e;
}
StreamEvent StreamEvent::message_start(std::string model) {
  StreamEvent e;
  e.type = Type::MessageStart;
  e.model = std::move(model);
  return e;
}
StreamEvent StreamEvent::message_stop() {
  StreamEvent e;
  e.type = Type::MessageStop;
  return e;
}
StreamEvent StreamEvent::error(std::string code, std::string message, std::optional<std::string> request_id) {
  StreamEvent e;
  e.type = Type::Error;
  e.code = std::move(code);
  e.message = std::move(message);
  e.request_id = std::move(request_id);
  return e;
}
StreamEvent StreamEvent::warning(std::string text) {
  StreamEvent e;
  e.type = Type::Warning;
  e.text = std::move(text);
  return e;
}

core::OrderedJson StreamEvent::to_ordered_json() const {
  core::OrderedJson out = core::OrderedJson::object();
  switch (type) {
    case Type::Delta:
      out["type"] = "delta";
      out["text"] = text;
      break;
    case Type::MessageStart:
      out["type"] = "message_start";
      out["model"] = model;
      break;
    case Type::MessageStop: out["type"] = "message_stop"; break;
    case Type::Error:
      out["type"] = "error";
      out["code"] = code;
      out["message"] = message;
      out["request_id"] = request_id ? core::OrderedJson(*request_id) : core::OrderedJson(nullptr);
      break;
    case Type::Warning:
      out["type"] = "warning";
      out["text"] = text;
      break;
  }
  return out;
}

namespace {

// A JSON string as core::dump_compact writes it (UTF-8 passed through; the
// tests and the SSE fuzz target hold the two to the same text). Written here,
// not through a document, because every streamed piece takes this path: one
// pass and one allocation per event.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace

std::string StreamEvent::to_json_text() const {
  std::string out;
  out.reserve(32 + text.size() + model.size() + code.size() + message.size());
  switch (type) {
    case Type::Delta:
      out += R"({"type":"delta","text":)";
      append_json_string(out, text);
      break;
    case Type::MessageStart:
      out += R"({"type":"message_start","model":)";
      append_json_string(out, model);
      break;
    case Type::MessageStop: out += R"({"type":"message_stop")"; break;
    case Type::Error:
      out += R"({"type":"error","code":)";
      append_json_string(out, code);
      out += R"(,"message":)";
      append_json_string(out, message);
      out += R"(,"request_id":)";
      if (request_id) {
        append_json_string(out, *request_id);
      } else {
        out += "null";
      }
      break;
    case Type::Warning:
      out += R"({"type":"warning","text":)";
      append_json_string(out, text);
      break;
  }
  out.push_back('}');
  return out;
}

// ---------------------------------------------------------------------------
// A strict reader of the two stream records (Anthropic event, OpenAI chunk) in
// one pass over a data line, without building a document. It accepts what
// core::parse_strict accepts (one value, white space after it, no duplicate
// keys, numbers within a double's range), with nesting bounded as well, and
// records, per record type, whether the members it names have the right
// types; the SSE fuzz target holds it to core::parse_strict. It stays apart
// from core/json because a stream's lines arrive at the rate of the model's
// tokens, and this reader copies only the members it names. The block's
// UTF-8 is checked before (core::is_valid_utf8).

namespace {

constexpr int kMaxDepth = 128;

struct ChoiceFields {
  std::optional<std::string> content;
  bool has_finish_reason = false;
};

struct LineFields {
  bool event_ok = true;  // readable as an Anthropic event
  bool chunk_ok = true;  // readable as an OpenAI chunk
  std::optional<std::string> type;
  std::optional<std::string> delta_type;
  std::optional<std::string> delta_text;
  bool has_delta = false;
  std::optional<std::string> message_model;
  std::vector<ChoiceFields> choices;
  std::optional<std::string> model;
};

// Keys seen in one object, for the duplicate check: a short list, and a hash
// set only for objects with many keys.
class KeySet {
 public:
  // False when `key` was seen before.
  bool insert(std::string_view key) {
    if (set_) return set_->insert(key).second;
    for (std::size_t i = 0; i < count_; ++i) {
      const Seen& seen = small_[i];
      if (seen.size == key.size() &&
          (key.empty() || (seen.data[0] == key[0] && std::memcmp(seen.data, key.data(), key.size()) == 0))) {
        return false;
      }
    }
    if (count_ < kSmall) {
      small_[count_++] = Seen{key.data(), key.size()};
      return true;
    }
    set_ = std::make_unique<std::unordered_set<std::string_view>>();
    for (const Seen& seen : small_) set_->insert(std::string_view(seen.data, seen.size));
    return set_->insert(key).second;
  }

 private:
  static constexpr std::size_t kSmall = 16;
  // Left uninitialised beyond count_: this runs for every object of every line.
  struct Seen {
    const char* data;
    std::size_t size;
  };
  Seen small_[kSmall];
  std::size_t count_ = 0;
  std::unique_ptr<std::unordered_set<std::string_view>> set_;
};

// Eight bytes at a time: whether any is a quote, a backslash or a control byte.
inline bool word_needs_attention(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t has_quote = (quote - kOnes) & ~quote & kHigh;
  const std::uint64_t has_backslash = (backslash - kOnes) & ~backslash & kHigh;
  const std::uint64_t has_control = (w - kOnes * 0x20) & ~w & kHigh;
  return (has_quote | has_backslash | has_control) != 0;
}

class LineReader {
 public:
  explicit LineReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Reads the whole line; false when it is not one JSON document.
  bool read(LineFields& f) {
    ws();
    if (p_ == end_ || *p_ != '{') {
      if (!skip_value(0)) return false;
      f.event_ok = f.chunk_ok = false;  // a document, but not an object
    } else if (!read_top(f)) {
      return false;
    }
    ws();
    return p_ == end_;
  }

 private:
  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool consume(char c) {
    ws();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_u16(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At an opening quote (after white space). Reads a string; `view` is the
  // raw contents when there was no escape, else `decoded` holds the text and
  // `view` points at it. With `want` false nothing is decoded.
  bool read_string(std::string_view& view, std::string* decoded) {
    ws();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const char* start = p_;
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      if (word_needs_attention(w)) break;
      p_ += 8;
    }
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        view = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    // Escapes: decode from here on.
    std::string local;
    std::string& out = decoded != nullptr ? *decoded : local;
    out.assign(start, static_cast<std::size_t>(p_ - start));
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        view = out;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      ++p_;
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!read_u16(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!read_u16(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool skip_string() {
    std::string_view ignored;
    std::string scratch;
    return read_string(ignored, &scratch);
  }

  // A number as the strict reader of core/json takes it: its grammar, and a
  // value within the range of a double (a larger one, such as 1e999, makes
  // the document unreadable; one too small for a double reads as zero).
  bool skip_number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    const char* int_end = p_;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const bool has_exponent = p_ != end_ && (*p_ == 'e' || *p_ == 'E');
    if (has_exponent) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // Only an exponent or more than 308 integer digits can pass DBL_MAX.
    if (!has_exponent && int_end - digits <= 308) return true;
    return within_double_range(start, p_);
  }

  static bool within_double_range(const char* first, const char* last) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc::result_out_of_range) return true;
    // Out of range: too large (refused) or too small (zero). The decimal
    // exponent of the first significant digit tells them apart.
    const char* p = first;
    if (*p == '-') ++p;
    std::int64_t magnitude = 0;  // integer digits after leading zeros, or minus the fraction's leading zeros
    bool significant = false;
    for (; p != last && *p >= '0' && *p <= '9'; ++p) {
      if (*p != '0') significant = true;
      if (significant) ++magnitude;
    }
    if (p != last && *p == '.') {
      for (++p; p != last && *p >= '0' && *p <= '9'; ++p) {
        if (significant) continue;
        if (*p != '0') {
          significant = true;
        } else {
          --magnitude;
        }
      }
    }
    std::int64_t exponent = 0;
    if (p != last && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool negative = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      for (; p != last; ++p) exponent = std::min<std::int64_t>(exponent * 10 + (*p - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
    }
    return magnitude + exponent <= 0;
  }

  // Reads an object member by member: `on_member(key)` must read the value.
  template <class OnMember>
  bool read_object(int depth, OnMember&& on_member) {
    if (depth >= kMaxDepth) return false;
    if (!consume('{')) return false;
    ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    KeySet keys;
    std::unique_ptr<std::deque<std::string>> escaped_keys;  // made only when a key has escapes
    while (true) {
      std::string_view key;
      std::string decoded;
      if (!read_string(key, &decoded)) return false;
      if (key.data() == decoded.data() && !decoded.empty()) {
        if (!escaped_keys) escaped_keys = std::make_unique<std::deque<std::string>>();
        escaped_keys->push_back(std::move(decoded));
        key = escaped_keys->back();
      }
      if (!keys.insert(key)) return false;
      if (!consume(':')) return false;
      ws();
      if (!on_member(key)) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  template <class OnElement>
  bool read_array(int depth, OnElement&& on_element) {
    if (depth >= kMaxDepth) return false;
    if (!consume('[')) return false;
    ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      ws();
      if (!on_element()) return false;
      ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool skip_value(int depth) {
    ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return read_object(depth, [&](std::string_view) { return skip_value(depth + 1); });
      case '[': return read_array(depth, [&] { return skip_value(depth + 1); });
      case '"': return skip_string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return skip_number();
    }
  }

  bool at_null() {
    if (p_ != end_ && *p_ == 'n') return literal("null");
    return false;
  }

  // An optional text member: null is none, a string is read, anything else
  // (still read) clears `type_ok`.
  bool optional_text(int depth, std::optional<std::string>& out, bool& type_ok) {
    if (p_ != end_ && *p_ == 'n') return literal("null");
    if (p_ != end_ && *p_ == '"') {
      std::string_view view;
      std::string decoded;
      if (!read_string(view, &decoded)) return false;
      if (view.data() == decoded.data()) {
        out = std::move(decoded);
      } else {
        out = std::string(view);
      }
      return true;
    }
    type_ok = false;
    return skip_value(depth);
  }

  bool read_choice(int depth, LineFields& f) {
    if (p_ != end_ && *p_ != '{') {
      f.event_ok = f.chunk_ok = false;
      return skip_value(depth);
    }
    ChoiceFields choice;
    bool ok = true;
    bool read = read_object(depth, [&](std::string_view key) {
      if (key == "delta") {
        if (at_null()) return true;
        if (p_ != end_ && *p_ == '{') {
          return read_object(depth + 1, [&](std::string_view k) {
            if (k == "content") return optional_text(depth + 2, choice.content, ok);
            return skip_value(depth + 2);
          });
        }
        ok = false;
        return skip_value(depth + 1);
      }
      if (key == "finish_reason") {
        std::optional<std::string> reason;
        if (!optional_text(depth + 1, reason, ok)) return false;
        choice.has_finish_reason = reason.has_value();
        return true;
      }
      return skip_value(depth + 1);
    });
    if (!read) return false;
    if (!ok) f.event_ok = f.chunk_ok = false;
    f.choices.push_back(std::move(choice));
    return true;
  }

  bool read_top(LineFields& f) {
    bool saw_type = false;
    bool ok = read_object(0, [&](std::string_view key) {
      if (key == "type") {
        saw_type = true;
        if (p_ != end_ && *p_ == '"') {
          std::optional<std::string> type;
          bool unused = true;
          if (!optional_text(1, type, unused)) return false;
          f.type = std::move(type);
          return true;
        }
        f.event_ok = false;  // required text: null or another type
        return skip_value(1);
      }
      if (key == "delta") {
        if (at_null()) return true;
        if (p_ != end_ && *p_ == '{') {
          f.has_delta = true;
          return read_object(1, [&](std::string_view k) {
            if (k == "type") return optional_text(2, f.delta_type, f.event_ok);
            if (k == "text") return optional_text(2, f.delta_text, f.event_ok);
            return skip_value(2);
          });
        }
        f.event_ok = false;
        return skip_value(1);
      }
      if (key == "message") {
        if (at_null()) return true;
        if (p_ != end_ && *p_ == '{') {
          return read_object(1, [&](std::string_view k) {
            if (k == "model") return optional_text(2, f.message_model, f.event_ok);
            return skip_value(2);
          });
        }
        f.event_ok = false;
        return skip_value(1);
      }
      if (key == "choices") {
        if (at_null()) return true;
        if (p_ != end_ && *p_ == '[') {
          return read_array(1, [&] { return read_choice(2, f); });
        }
        f.event_ok = f.chunk_ok = false;
        return skip_value(1);
      }
      if (key == "model") return optional_text(1, f.model, f.chunk_ok);
      return skip_value(1);
    });
    if (!ok) return false;
    if (!saw_type) f.event_ok = false;
    return true;
  }

  const char* p_;
  const char* end_;
};

// Appends an event of `type` in place and returns it.
StreamEvent& add(std::vector<StreamEvent>& out, StreamEvent::Type type) {
  StreamEvent& e = out.emplace_back();
  e.type = type;
  return e;
}

void apply_choices(std::vector<ChoiceFields>& choices, std::vector<StreamEvent>& out) {
  for (auto& choice : choices) {
    if (choice.content && !choice.content->empty())
      add(out, StreamEvent::Type::Delta).text = std::move(*choice.content);
    if (choice.has_finish_reason) add(out, StreamEvent::Type::MessageStop);
  }
}

constexpr std::string_view kDataPrefix = "data: ";

std::size_t find_pair(std::string_view s, std::size_t from) {
  while (from + 1 < s.size()) {
    const void* hit = std::memchr(s.data() + from, '\n', s.size() - from - 1);
    if (hit == nullptr) return std::string_view::npos;
    const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    if (s[i + 1] == '\n') return i;
    from = i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

void map_sse_data(std::string_view data, const std::optional<std::string>& request_id, std::vector<StreamEvent>& out) {
  if (data == "[DONE]") {
    add(out, StreamEvent::Type::MessageStop);
    return;
  }
  LineFields f;
  LineReader reader(data);
  if (!reader.read(f)) return;
  if (f.event_ok) {
    const std::string& type = *f.type;
    if (type == "content_block_delta") {
      if (f.has_delta && f.delta_type && *f.delta_type == "text_delta" && f.delta_text) {
        add(out, StreamEvent::Type::Delta).text = std::move(*f.delta_text);
      }
    } else if (type == "message_start") {
      if (f.message_model) add(out, StreamEvent::Type::MessageStart).model = std::move(*f.message_model);
    } else if (type == "message_stop") {
      add(out, StreamEvent::Type::MessageStop);
    } else if (type == "error") {
      std::string message = "Stream error: ";
      message.append(data);
      out.push_back(StreamEvent::error("STREAM_ERROR", std::move(message), request_id));
    } else {
      apply_choices(f.choices, out);
    }
    return;
  }
  if (f.chunk_ok) {
    if (f.model) add(out, StreamEvent::Type::MessageStart).model = std::move(*f.model);
    apply_choices(f.choices, out);
  }
}

void map_sse_block(std::string_view block, const std::optional<std::string>& request_id,
                   std::vector<StreamEvent>& out) {
  std::size_t pos = 0;
  while (pos <= block.size()) {
    const std::size_t nl = block.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = block.substr(pos);  // the last line keeps a final carriage return
      pos = block.size() + 1;
    } else {
      line = block.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    if (line.size() >= kDataPrefix.size() && line.compare(0, kDataPrefix.size(), kDataPrefix) == 0) {
      map_sse_data(line.substr(kDataPrefix.size()), request_id, out);
    }
  }
}

SseReader::SseReader(std::optional<std::string> request_id, std::size_t max_block_bytes)
    : request_id_(std::move(request_id)), max_block_bytes_(max_block_bytes) {}

void SseReader::handle_block(std::string_view block, std::vector<StreamEvent>& out) {
  if (core::is_valid_utf8(block)) {
    map_sse_block(block, request_id_, out);
    return;
  }
  scratch_ = core::utf8_lossy(block);
  map_sse_block(scratch_, request_id_, out);
}

bool SseReader::pending_within_bound() const {
  if (buffer_.size() <= max_block_bytes_) return true;
  // One byte more is still a block of the limit if it is the first line feed of the pair.
  return buffer_.size() == max_block_bytes_ + 1 && buffer_.back() == '\n';
}

std::expected<void, SseOverflow> SseReader::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  const SseOverflow overflow{max_block_bytes_};
  if (spent_) return std::unexpected(overflow);
  std::size_t pos = 0;
  if (!buffer_.empty()) {
    if (bytes.empty()) return {};
    std::size_t cut;   // bytes of `bytes` that end the buffered block
    std::size_t skip;  // bytes after it that belong to the pair
    if (buffer_.back() == '\n' && bytes.front() == '\n') {
      buffer_.pop_back();
      cut = 0;
      skip = 1;
    } else {
      const std::size_t idx = find_pair(bytes, 0);
      if (idx == std::string_view::npos) {
        buffer_.append(bytes);
        if (!pending_within_bound()) {
          spent_ = true;
          buffer_.clear();
          return std::unexpected(overflow);
        }
        return {};
      }
      cut = idx;
      skip = idx + 2;
    }
    if (buffer_.size() + cut > max_block_bytes_) {
      spent_ = true;
      buffer_.clear();
      return std::unexpected(overflow);
    }
    buffer_.append(bytes.data(), cut);
    handle_block(buffer_, out);
    buffer_.clear();
    pos = skip;
  }
  while (true) {
    const std::size_t idx = find_pair(bytes, pos);
    if (idx == std::string_view::npos) break;
    if (idx - pos > max_block_bytes_) {
      spent_ = true;
      return std::unexpected(overflow);
    }
    handle_block(bytes.substr(pos, idx - pos), out);
    pos = idx + 2;
  }
  buffer_.assign(bytes.data() + pos, bytes.size() - pos);
  if (!pending_within_bound()) {
    spent_ = true;
    buffer_.clear();
    return std::unexpected(overflow);
  }
  return {};
}

}  // namespace heathstall::commands
