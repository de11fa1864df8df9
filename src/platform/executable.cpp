/*
 * Recognises a 64-bit little-endian executable from its first bytes, and gives the format a build
 * for a system and processor must have. read_executable_format checks the magic and passes the
 * whole span to read_elf or read_macho. Each reads fixed header offsets through le16/le32 and
 * returns nothing for any other class, file type or machine. describe turns a format back into its
 * display text.
 */
#include "platform/executable.hpp"

namespace stelvane::platform {

namespace {

std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  // Low byte first, so bytes 0x3e 0x00 give 62; the caller must ensure at + 1 is inside the span.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}

// Two 16-bit halves, so bytes 0xcf 0xfa 0xed 0xfe give 0xfeedfacf.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// ELF: class 2 (64-bit), data 1 (little-endian), type 2 (executable) or 3
// (position-independent), machine 62 (x86-64) or 183 (AArch64).
std::optional<ExecutableFormat> read_elf(std::span<const std::uint8_t> head) {
  // Twenty bytes reach e_type at 16 and e_machine at 18; byte 4 is the class and byte 5 the data
  // encoding.
  if (head.size() < 20 || head[4] != 2 || head[5] != 1) return std::nullopt;
  const std::uint32_t type = le16(head, 16);
  if (type != 2 && type != 3) return std::nullopt;
  switch (le16(head, 18)) {
    case 62: return ExecutableFormat{Container::Elf, Arch::X86_64};
    case 183: return ExecutableFormat{Container::Elf, Arch::Arm64};
    default: return std::nullopt;
  }
}

// Mach-O: magic 0xfeedfacf (64-bit, stored little-endian), cputype
// CPU_TYPE_X86_64 (0x01000007) or CPU_TYPE_ARM64 (0x0100000c), filetype
// MH_EXECUTE (2). Universal ("fat") files are not what a release ships.
std::optional<ExecutableFormat> read_macho(std::span<const std::uint8_t> head) {
  // Sixteen bytes reach cputype at offset 4 and filetype at offset 12.
  if (head.size() < 16 || le32(head, 12) != 2) return std::nullopt;
  switch (le32(head, 4)) {
    case 0x01000007: return ExecutableFormat{Container::MachO, Arch::X86_64};
    case 0x0100000c: return ExecutableFormat{Container::MachO, Arch::Arm64};
    default: return std::nullopt;
  }
}

}  // namespace

ExecutableFormat executable_format_for(Os os, Arch arch) {
  return {os == Os::MacOS ? Container::MachO : Container::Elf, arch};
}

std::optional<ExecutableFormat> read_executable_format(std::span<const std::uint8_t> head) {
  if (head.size() >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return read_elf(head);
  // A big-endian Mach-O header reads as a different number here and falls through to nothing.
  if (head.size() >= 4 && le32(head, 0) == 0xfeedfacf) return read_macho(head);
  return std::nullopt;
}

std::string describe(const ExecutableFormat& format) {
  std::string text = format.container == Container::MachO ? "Mach-O " : "ELF ";
  // Arch has two values, so anything not Arm64 is x86_64.
  text += format.arch == Arch::Arm64 ? "arm64" : "x86_64";
  return text;
}

}  // namespace stelvane::platform
