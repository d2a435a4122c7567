#include "core/json.hpp"

#include <cstddef>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace heathstall::core {
namespace {

// Thrown from the parser callback to stop at a duplicate key; caught below and
// turned into an error value.
struct DuplicateKey {
  std::string message;
};

// A character iterator that records how far the reader has got, so that a
// fault found in a callback can name its place like the reader's own errors.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (furthest_ != nullptr && p_ > *furthest_) *furthest_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  const char** furthest_ = nullptr;
};

std::string place_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The reader takes a NUL byte for the end of its input: refuse one before it
// reads, naming its place as the reader names its own faults.
std::optional<std::string> nul_fault(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return "parse error at " + place_of(text, at + 1) + ": unexpected NUL byte";
}

// The reader's message with the input it quotes (the token after "last
// read:", the number of an overflow) cut to an excerpt: a reply of any length
// gives a message of a few hundred characters. A syntax error may name the
// expected token after the quotation ("'; expected ','"): that short tail
// stays.
std::string cut_quotation(std::string message) {
  for (std::string_view marker : {std::string_view("; last read: '"), std::string_view(" parsing '")}) {
    const auto at = message.find(marker);
    if (at == std::string::npos) continue;
    const std::size_t begin = at + marker.size();
    std::size_t end = message.rfind('\'');
    if (end == std::string::npos || end < begin) return message;
    constexpr std::string_view kExpected = "'; expected ";
    constexpr std::size_t kLongestExpected = 64;  // the reader's token names are shorter
    if (const auto tail = message.rfind(kExpected);
        tail != std::string::npos && tail >= begin && message.size() - tail <= kExpected.size() + kLongestExpected) {
      end = tail;
    }
    return message.substr(0, begin) + excerpt(std::string_view(message).substr(begin, end - begin)) +
           message.substr(end);
  }
  return message;
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) {
  if (auto fault = nul_fault(text)) return std::unexpected(std::move(*fault));
  const char* const begin = text.data();
  const char* furthest = begin;
  // One set of seen keys per open object; arrays push nothing.
  std::vector<std::set<std::string>> open_objects;
  const Json::parser_callback_t check = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second) {
          throw DuplicateKey{"parse error at " + place_of(text, static_cast<std::size_t>(furthest - begin)) +
                             ": duplicate key \"" + excerpt(key) + "\""};
        }
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return Json::parse(TrackingIterator(begin, &furthest), TrackingIterator(begin + text.size(), nullptr), check);
  } catch (const DuplicateKey& e) {
    return std::unexpected(e.message);
  } catch (const Json::exception& e) {
    return std::unexpected(cut_quotation(e.what()));
  }
}

std::expected<Json, std::string> parse(std::string_view text) { return parse(text, nullptr); }

std::expected<Json, std::string> parse(std::string_view text, const Json::parser_callback_t& callback) {
  if (auto fault = nul_fault(text)) return std::unexpected(std::move(*fault));
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    return std::unexpected(cut_quotation(e.what()));
  }
}

std::string error_without_input(std::string message) {
  // Where each quotation begins, and how much of that marker stays.
  struct Quotation {
    std::string_view marker;
    std::size_t kept;
  };
  static constexpr Quotation kQuotations[] = {{"; last read:", 0}, {" parsing '", 0}, {": duplicate key \"", 15}};
  for (const Quotation& q : kQuotations) {
    if (const auto at = message.find(q.marker); at != std::string::npos) message.erase(at + q.kept);
  }
  return message;
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string type_name(const Json& value) { return value.type_name(); }

}  // namespace heathstall::core
