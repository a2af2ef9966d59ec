/*
 * Puts the embedded libSM and libICE files under a runtime root, and supplies the command lines
 * and output rules for trying that runtime out under WSL. Installation goes from payload digests
 * to written files to a reread of each file, and stops at the first failure, leaving earlier files
 * in place. The argument builders only return lists; the caller runs them and hands the captured
 * text to the matching, classifying or counting functions. These keep nothing between calls, while
 * a LineCursor remembers how far it has read.
 */
#include "job_runtime/libs.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"
#include "core/job_env.h"
#include "core/state_files.h"
#include "core/wsl_bridge.h"
#include "job_runtime/check.h"
#include "payload_pins.h"
#include "payloads/payloads.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// A plain write, creating or truncating the file.
Status write_bytes(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_message(errno));
  return write_all_and_close(fd, bytes);
}

// Byte length of the leading run of `text` up to the first Unicode white-space
// character, "(" or ",".
std::size_t token_length(std::string_view text) {
  // U8_NEXT moves i past the character it reads, so start keeps the offset of a stopper.
  // Ill-formed UTF-8 gives a negative c and stays in the token. "4.1.1 (x" gives 5.
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, text.size(), c);
    if (c == '(' || c == ',' || (c >= 0 && u_isUWhiteSpace(c))) return start;
  }
  return text.size();
}

std::string strip_both_ends(std::string text, char mark) {
  while (!text.empty() && text.front() == mark) text.erase(text.begin());
  while (!text.empty() && text.back() == mark) text.pop_back();
  return text;
}

}  // namespace

std::string lib_hash_mismatch_code(std::string_view file_name) {
  return "runtime_hash_mismatch:lib/" + std::string(file_name);
}

// Both payloads are hashed before the disk is touched, so a wrong one leaves the root as it was.
Status write_runtime_libs(const fs::path& root, std::string_view libsm, std::string_view libice) {
  if (sha256_hex(libsm) != pins::kLibSmSha256) return fail(lib_hash_mismatch_code("libSM.so.6.0.1"));
  if (sha256_hex(libice) != pins::kLibIceSha256) return fail(lib_hash_mismatch_code("libICE.so.6.3.0"));

  std::error_code ec;
  const fs::path lib = root / "lib";
  fs::create_directories(lib, ec);
  if (ec) return fail(io_error_text(ec));

  for (const auto& file : runtime_lib_files()) {
    const fs::path path = lib / std::string(file.name);
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(io_error_text(ec));
    // Unlinking first keeps the write from following a symlink at this path and truncating its
    // target.
    fs::remove(path, ec);  // a failure to delete shows in the write
    // Any name that does not start with libSM gets the libICE bytes.
    const std::string_view bytes = starts_with(file.name, "libSM") ? libsm : libice;
    if (auto written = write_bytes(path, bytes); !written) return written;
    // The digest comes from the file as stored, so a spoiled write is caught too.
    auto digest = runtime_file_sha256(path);
    if (!digest) return fail(digest.error());
    if (*digest != file.sha256) {
      fs::remove(path, ec);
      return fail(lib_hash_mismatch_code(file.name));
    }
  }
  return check_runtime_libs(root);
}

Status install_runtime_libs(const fs::path& root) {
  return write_runtime_libs(root, payloads::libsm_bytes(), payloads::libice_bytes());
}

// Needs at least one path, since chmod fails when given a mode alone.
std::vector<std::string> chmod_args(const std::string& distro, const std::vector<std::string>& paths) {
  std::vector<std::string> command = {"chmod", "755"};
  command.insert(command.end(), paths.begin(), paths.end());
  return wsl_exec_args(distro, command);
}

std::vector<std::string> version_check_args(const std::string& distro, const std::string& lib_dir,
                                            const std::string& binary) {
  auto args = blender_env_prefix(distro, lib_dir);
  args.push_back(binary);
  args.push_back("--version");
  return args;
}

// Shares its prefix with version_check_args, so ldd gets the same environment as the "--version"
// run.
std::vector<std::string> ldd_check_args(const std::string& distro, const std::string& lib_dir,
                                        const std::string& binary) {
  auto args = blender_env_prefix(distro, lib_dir);
  args.push_back("ldd");
  args.push_back(binary);
  return args;
}

// tar does not create the -C folder, so `into` must exist before the command runs.
std::vector<std::string> extract_args(const std::string& distro, const std::string& archive,
                                      const std::string& into) {
  return wsl_exec_args(distro, {"tar", "-xJf", archive, "-C", into});
}

bool version_output_matches(bool exit_ok, std::string_view out, std::string_view err,
                            std::string_view expected) {
  if (!exit_ok) return false;
  std::string joined = std::string(out) + "\n" + std::string(err);
  for (char& c : joined)
    if (c == '\r') c = '\n';
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    const std::size_t end = std::min(joined.find('\n', pos), joined.size());
    const std::string line = trim_unicode(std::string_view(joined).substr(pos, end - pos));
    pos = end + 1;
    // The first "Blender " line with a non-empty token decides, even if a later one would match.
    // "Blender 4.1.1 (x)" gives 4.1.1; "Blender (x)" gives an empty token and is passed over.
    if (line.size() < 8 || !starts_with(line, "Blender ")) continue;
    const std::string_view rest = std::string_view(line).substr(8);
    const std::string token = trim_unicode(rest.substr(0, token_length(rest)));
    if (token.empty()) continue;
    return token == expected;
  }
  return false;
}

std::string classify_version_failure(std::string_view out, std::string_view err) {
  const std::string joined = std::string(err) + "\n" + std::string(out);
  const std::string lowered = ascii_lower(joined);
  constexpr std::string_view kLoaderMarker = "error while loading shared libraries:";
  // ASCII lowering keeps byte offsets, so `at` also fits joined and the name keeps its case: "
  // libSM.so.6: cannot open" becomes libSM.so.6. Testing this first means a loader message that
  // also says "permission denied" counts as a missing library.
  if (const auto at = lowered.find(kLoaderMarker); at != std::string::npos) {
    std::string name = trim_unicode(std::string_view(joined).substr(at + kLoaderMarker.size()));
    if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    name = strip_both_ends(strip_both_ends(trim_unicode(name), '`'), '\'');
    if (name.empty() || name.find('\n') != std::string::npos) name = "unknown";
    return "missing_shared_library:" + name;
  }
  if (contains(lowered, "permission denied")) return std::string(kVersionPermissionDenied);
  if (contains(lowered, "exec format error")) return "version_exec_format";
  return std::string(kVersionCheckFailed);
}

std::size_t count_missing_libraries(std::string_view out, std::string_view err) {
  // The added newline keeps an unterminated last line of out from merging with err. A library
  // named on two lines counts twice.
  LineCursor lines(std::string(out) + "\n" + std::string(err));
  std::size_t count = 0;
  while (next_missing_library(lines)) ++count;
  return count;
}

LineCursor::LineCursor(std::string_view text) : text_(text) {}

// "a\n\nb" yields a, an empty string, then b; a final newline adds no extra line. Only nullopt
// means the end.
std::optional<std::string> LineCursor::next_line() {
  if (done_ || pos_ >= text_.size()) {
    done_ = true;
    return std::nullopt;
  }
  std::size_t nl = text_.find('\n', pos_);
  std::size_t end = nl == std::string::npos ? text_.size() : nl;
  std::string line = text_.substr(pos_, end - pos_);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  pos_ = nl == std::string::npos ? text_.size() : nl + 1;
  return line;
}

std::optional<std::string> next_missing_library(LineCursor& lines) {
  while (auto line = lines.next_line()) {
    if (!contains(ascii_lower(*line), "not found")) continue;
    const std::vector<std::string> words = split_unicode_whitespace(*line);
    if (words.empty()) continue;
    // "libSM.so.6 => not found" yields libSM.so.6; a first word made only of colons is passed
    // over.
    std::string name = words.front();
    while (!name.empty() && name.back() == ':') name.pop_back();
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

}  // namespace qfh
