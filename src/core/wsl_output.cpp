/*
 * Turns the raw bytes wsl.exe prints into UTF-8 text and answers yes-or-no questions about command
 * output by matching words in it. decode_wsl_output picks one of two decoders, and the tests
 * expect text that is already decoded. The line-based tests share text_lines, which trims lines
 * and drops blank ones. No state is kept between calls, and the root command prefix is given only
 * for a name that passes is_canonical_distro.
 */
#include "core/wsl_output.h"

#include <unicode/unistr.h>

#include "base/text.h"
#include "core/wsl_bridge.h"

namespace qfh {

namespace {

std::string utf16le_lossy(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE)
    bytes.remove_prefix(2);
  // A code unit needs two bytes, so an odd last byte is dropped: 55 00 62 00 0A gives "Ub".
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  // ICU's UTF-8 conversion replaces each unpaired surrogate by U+FFFD.
  std::string text;
  // This constructor aliases the buffer instead of copying it, so units must outlive the
  // expression; false tells ICU not to count on a terminator.
  icu::UnicodeString(false, units.data(), static_cast<int32_t>(units.size())).toUTF8String(text);
  return text;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (const auto& line : split_lines(text)) {
    std::string trimmed = trim_unicode(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  return lines;
}

bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The views point into text, so the caller must keep that string alive and unchanged while using
// them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space_byte(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space_byte(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool is_canonical_distro(std::string_view name) {
  return equals_ascii_ci(trim_unicode(name), "ubuntu");
}

bool wsl_output_says_installed(bool succeeded, std::string_view text) {
  if (!succeeded) return false;
  // A successful exit is still overruled by any of these phrases. They are compared with
  // lowercased text, so each must be written in lower case.
  const std::string lower = lower_unicode(text);
  for (std::string_view marker :
       {"windows subsystem for linux is not installed", "wsl is not installed",
        "the system cannot find the file", "not recognized as an internal", "0x80040326"}) {
    if (contains(lower, marker)) return false;
  }
  return true;
}

bool mentions_restart(std::string_view text) {
  const std::string lower = lower_unicode(text);
  if (!contains(lower, "restart") && !contains(lower, "reboot")) return false;
  for (std::string_view word : {"required", "computer", "system", "windows", "to complete", "must"}) {
    if (contains(lower, word)) return true;
  }
  return false;
}

bool distro_listed_as_wsl2(std::string_view list_text, std::string_view distro) {
  for (const auto& line : text_lines(list_text)) {
    if (contains(line, "NAME") && contains(line, "VERSION")) continue;
    std::string_view row = line;
    while (row.starts_with('*')) row.remove_prefix(1);
    std::string unmarked = trim_unicode(row);
    auto row_words = words(unmarked);
    // A name may hold spaces, so state and version are taken off the right: "* My Distro Running
    // 2" gives the name "My Distro" and the version "2". A shorter row would leave an empty name,
    // which could equal an empty distro.
    if (row_words.size() < 3) continue;
    std::string name;
    for (std::size_t i = 0; i + 2 < row_words.size(); ++i) {
      if (i) name += ' ';
      name += row_words[i];
    }
    if (equals_ascii_ci(name, distro) && row_words.back() == "2") return true;
  }
  return false;
}

bool python3_version_ok(bool succeeded, std::string_view out, std::string_view err) {
  if (!succeeded) return false;
  std::string joined = std::string(out) + "\n" + std::string(err);
  for (const auto& line : text_lines(joined)) {
    if (starts_with(line, "Python 3") || starts_with(ascii_lower(line), "python 3")) return true;
  }
  return false;
}

Result<std::vector<std::string>> wsl_root_command_base(const std::string& distro) {
  if (!is_canonical_distro(distro)) return fail(std::string(kDistroNotCanonical));
  return std::vector<std::string>{"-d", distro, "-u", "root", "--exec"};
}

std::string decode_wsl_output(std::string_view bytes) {
  // ASCII characters in UTF-16LE have a zero high byte, so a single zero is enough to choose that
  // decoder.
  if (bytes.find('\0') == std::string_view::npos) return utf8_lossy(bytes);
  return utf16le_lossy(bytes);
}

}  // namespace qfh
