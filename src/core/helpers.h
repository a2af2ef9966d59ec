#pragma once
// Small shared helpers: digests, time texts, version numbers, listings.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qfh {

using json = nlohmann::json;

// ---- digests (64 lower-case hex characters) ------------------------------------
std::string sha256_hex(std::string_view bytes);

// A SHA-256 digest fed piece by piece, for bytes that stream past once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest text of every byte fed so far; "" when the digest is unavailable.
  // Ends the stream: feed nothing after it.
  std::string finish_hex();

 private:
  struct Ctx;
  Ctx* ctx_ = nullptr;
};

// Streams the file through one 256 KiB buffer. Error text when it cannot be opened or read.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// How read_file_chunks opens and bounds a file.
struct FileReadLimits {
  bool follow_links = true;  // false: a link at the name is refused, never followed
  std::optional<std::uint64_t> max_bytes;  // a larger file is refused before any byte is read
};
// Error texts of read_file_chunks besides the OS messages.
inline constexpr std::string_view kNotRegularFile = "not_a_regular_file";
inline constexpr std::string_view kFileTooLarge = "file_too_large";

// Reads the file through one buffer of `chunk_bytes`, handing each read's bytes to
// `on_chunk`. The file is opened without waiting (a FIFO never blocks) and judged on
// the open descriptor: a folder gives the OS message "Is a directory", anything else
// that is not a regular file (FIFO, device, socket, a link when not followed)
// kNotRegularFile, a file over `limits.max_bytes` kFileTooLarge (also when it grows
// while read). Error: otherwise the OS message when it cannot be opened or read.
// `on_open`, when given, is told the size the open descriptor reports before the
// first chunk (for a reader that reserves room for the whole file).
Status read_file_chunks(const std::filesystem::path& path, std::size_t chunk_bytes,
                        const std::function<void(std::string_view)>& on_chunk,
                        const FileReadLimits& limits = {},
                        const std::function<void(std::uint64_t size)>& on_open = {});
// Digest of the compact sorted JSON text; a value that cannot be rendered hashes as "".
std::string json_sha256_hex(const json& value);

// Compact JSON (sorted keys, no white space); nullopt when the value cannot be
// rendered (for example a text holding invalid UTF-8).
std::optional<std::string> compact_json_text(const json& value);

// The JSON library's message without the input it quotes (the parser's "last read"
// text, the writer's offending bytes): kept up to the position and the library's own
// description, so an error text never carries the content of a file or body.
std::string json_error_text(const json::exception& error);

// Parses one JSON text. Error: the parser's message as json_error_text gives it (also
// for a leading byte-order mark, which the parser itself would skip), "json_nesting_too_deep" when
// arrays and objects nest deeper than kMaxJsonDepth (deeper values cannot be
// written or copied without exhausting the stack), "json_duplicate_key" when an object
// names a key twice (at any depth), or "json_number_out_of_range" for an integer that
// does not fit 64 bits (it could not be kept exactly).
inline constexpr std::size_t kMaxJsonDepth = 128;
Result<json> parse_json_text(std::string_view text);

// ---- time ------------------------------------------------------------------------
std::string now_utc_text();
std::uint64_t now_unix_secs();
// Whole milliseconds since a reading of the steady clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// Unix seconds of a clock reading; 0 for a time before 1970.
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when);
// "YYYY-MM-DDTHH:MM:SS.000Z" for the given Unix seconds.
std::string utc_text_from_unix(std::uint64_t secs);
std::optional<std::uint64_t> parse_utc_timestamp(std::string_view text);
// `publication`: the capability publication record, or nullptr when there is none.
std::optional<std::uint64_t> publication_unix_time(const json* publication);

// ---- texts and lists -----------------------------------------------------------
bool same_trimmed_nonempty(std::string_view a, std::string_view b);
std::vector<std::string> quote_command_args(const std::vector<std::string>& args);
std::vector<std::uint32_t> parse_version_numbers(std::string_view text);

// Walks the lines of a text; each call to next_missing_library consumes lines
// up to and including the next one that names a missing library.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text);
  std::optional<std::string> next_line();

 private:
  std::string text_;
  std::size_t pos_ = 0;
  bool done_ = false;
};
std::optional<std::string> next_missing_library(LineCursor& lines);

// The readable entries of a folder; entries the OS fails to read are skipped.
// An unopenable folder yields nothing.
std::vector<std::filesystem::directory_entry> read_dir_ok_entries(const std::filesystem::path& dir);

// True when an entry at any depth below `folder` has a name `matches` accepts. Links
// are judged by name and never entered, so a cycle of links cannot recurse forever.
bool any_entry_name_below(const std::filesystem::path& folder,
                          const std::function<bool(const std::filesystem::path& name)>& matches);

// The JSON value when reading succeeded, otherwise the fallback.
json json_value_or(const Result<json>& outcome, json fallback);

}  // namespace qfh
