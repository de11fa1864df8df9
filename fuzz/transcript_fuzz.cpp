// The text of an assistant's transcript (JSON Lines), as read at a stop event:
// any content yields the last assistant answer or none, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assistants/events.hpp"
#include "common/utf8.hpp"
#include "fuzz_support.hpp"

using namespace stelvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> text = assistants::last_assistant_text_in(content);
  if (text) fuzz::require(common::is_valid_utf8(*text), "answer text is UTF-8");
  return 0;
}
