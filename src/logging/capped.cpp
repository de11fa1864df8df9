/*
 * Produces log text for plain strings and JSON values that stops at a byte cap and then says how
 * many bytes were left out. capped runs the JSON library's serializer into CappedOutput, which
 * keeps bytes up to the cap and then throws Full to abandon the dump. The catch asks size_of for
 * the full length, which walks the value without writing any text, and with_note appends the count
 * of bytes not shown. size_of and scalar_size must count exactly what the serializer writes,
 * because the note is the total minus the bytes kept.
 */
#include "logging/capped.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace stelvane::logging {

namespace {

// Collects serialiser output up to a limit, then stops the serialiser.
struct Full {};

// Invariant: out_ never grows past cap_. write_character throws before it would push at the cap,
// and write_characters keeps only the room that is left. Example: with cap 10 and 8 bytes held, a
// 5-byte write appends 2 bytes and then throws, so the held text always ends exactly at the cap.
class CappedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  CappedOutput(std::string& out, std::size_t cap) : out_(out), cap_(cap) {}
  void write_character(char c) override {
    if (out_.size() >= cap_) throw Full{};
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    const std::size_t room = cap_ - out_.size();
    if (length > room) {
      out_.append(s, room);
      throw Full{};
    }
    out_.append(s, length);
  }

 private:
  std::string& out_;
  std::size_t cap_;
};

// Counts serialiser output without keeping it.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // Adds to a counter the caller owns, so the count survives the serializer that holds this
  // adapter through a shared_ptr.
  explicit CountingOutput(std::size_t& count) : count_(count) {}
  void write_character(char) override { ++count_; }
  void write_characters(const char*, std::size_t length) override { count_ += length; }

 private:
  std::size_t& count_;
};

// The start of a UTF-8 sequence at or before `end`.
std::size_t utf8_boundary(std::string_view text, std::size_t end) {
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// Keeps head up to the position utf8_boundary returns for its end and reports the total minus the
// bytes kept. Example: a 300-byte text capped at 256 ends in "… (44 bytes more)".
std::string with_note(std::string head, std::size_t total) {
  const std::size_t keep = utf8_boundary(head, head.size());
  head.resize(keep);
  return head + fmt::format("… ({} bytes more)", total - keep);
}

// Gives the length of one scalar or key as dumped. It uses the same replace handler and the same
// unescaped non-ASCII output as capped, so invalid UTF-8 is counted the way it is written.
template <class Json>
std::size_t scalar_size(const Json& value) {
  std::size_t count = 0;
  nlohmann::detail::serializer<Json> writer(std::make_shared<CountingOutput>(count), ' ',
                                            nlohmann::detail::error_handler_t::replace);
  writer.dump(value, false, false, 0);
  return count;
}

// Computes the exact dump length without building any text. Scalars count their dumped size and
// empty containers count 2 for their brackets. Each non-empty container counts its punctuation
// and, when pretty, its newlines and indentation.
template <class Json>
std::size_t size_of(const Json& root, int indent, std::size_t base_indent) {
  const bool pretty = indent >= 0;
  // A negative indent means compact output, so no indentation step is counted.
  const std::size_t step = pretty ? static_cast<std::size_t>(indent) : 0;
  // Containers are walked with an explicit stack, so deep values cost no
  // recursion; each value is visited once.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&root, 0}};
  std::size_t total = 0;
  while (!pending.empty()) {
    auto [value, level] = pending.back();
    pending.pop_back();
    // Empty containers print as bare brackets, with no newline even when pretty.
    if (!value->is_structured() || value->empty()) {
      total += value->is_structured() ? 2 : scalar_size(*value);
      continue;
    }
    const std::size_t n = value->size();
    const std::size_t inner = base_indent + (level + 1) * step;
    // Brackets, separators and, when pretty, new lines and indentation.
    total += pretty ? 2 + 2 * (n - 1) + 1 + base_indent + level * step + 1 + n * inner : 2 + (n - 1);
    if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        total += scalar_size(Json(it.key())) + (pretty ? 2 : 1);  // the key, ':' and, pretty, ' '
        pending.emplace_back(&it.value(), level + 1);
      }
    } else {
      for (const auto& item : *value) pending.emplace_back(&item, level + 1);
    }
  }
  return total;
}

// Only reaching the cap is turned into the note; any other exception from the serializer passes to
// the caller.
template <class Json>
std::string capped(const Json& value, int indent, std::size_t cap, std::size_t base_indent) {
  std::string out;
  try {
    nlohmann::detail::serializer<Json> writer(std::make_shared<CappedOutput>(out, cap), ' ',
                                              nlohmann::detail::error_handler_t::replace);
    writer.dump(value, indent >= 0, false, indent >= 0 ? static_cast<unsigned>(indent) : 0u,
                indent >= 0 ? static_cast<unsigned>(base_indent) : 0u);
    return out;
  } catch (const Full&) {
    // base_indent only counts when pretty, which matches the 0 passed to dump for compact output.
    return with_note(std::move(out), size_of(value, indent, indent >= 0 ? base_indent : 0));
  }
}

}  // namespace

// Plain text is cut at exactly cap bytes; text at or under the cap comes back whole.
std::string capped_text(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  return with_note(std::string(text.substr(0, cap)), text.size());
}

std::string capped_dump(const nlohmann::json& value, int indent, std::size_t cap, std::size_t base_indent) {
  return capped(value, indent, cap, base_indent);
}
std::string capped_dump(const nlohmann::ordered_json& value, int indent, std::size_t cap, std::size_t base_indent) {
  return capped(value, indent, cap, base_indent);
}

// Sizes from the top level, with no base indentation.
std::size_t dumped_size(const nlohmann::json& value, int indent) { return size_of(value, indent, 0); }
std::size_t dumped_size(const nlohmann::ordered_json& value, int indent) { return size_of(value, indent, 0); }

}  // namespace stelvane::logging
