/*
 * Supplies the basic routines for digests, file reading, strict JSON, UTC times, command texts and
 * folder listings. File hashing joins two of them: read_file_chunks delivers a file piece by piece
 * and a Sha256Stream takes each piece, so the file is never held whole. JSON reading checks the
 * raw text first and then lets the library's parser drive StrictJsonBuilder, which can stop it at
 * any event. Expected failures come back as an empty value, an empty optional or a failed Result.
 * A Sha256Stream gives its digest once, so all updates must come before finish_hex.
 */
#include "core/helpers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "core/text.h"

namespace qfh {

namespace fs = std::filesystem;

// Outside the anonymous namespace: Sha256Stream::Ctx, a member of a public class, holds one.
struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestCtxFree>;

namespace {

// 256 KiB, the piece size sha256_file_hex reads with.
constexpr std::size_t kDigestBufferBytes = 262144;

// Null stands for both a context that could not be allocated and a digest that could not be
// started, so a context that is not null is ready for updates.
DigestCtx new_sha256() {
  DigestCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

// Writes two digits for each byte, high half first: 0x3A becomes "3a", and the 32 bytes of SHA-256
// become 64 characters.
std::string finish_hex_of(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(length) * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date; the day may run past the
// month's end into the next (31 February is 3 March).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // Only the first of the month goes through the calendar type, and the day is added as a plain
  // number. For 31 February 1970 that is day 31 plus 30, day 61, which is 3 March.
  const sys_days first{std::chrono::year(static_cast<int>(year)) / std::chrono::month(month) / 1};
  return first.time_since_epoch().count() + static_cast<std::int64_t>(day) - 1;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The calendar repeats every 400 years (146,097 days), so any day count converts
// within one cycle and the whole cycles are added back as years.
CivilDate civil_from_days(std::uint64_t days) {
  using namespace std::chrono;
  constexpr std::uint64_t kDaysPer400Years = 146097;
  // The remainder keeps the year below 2370, well inside the range of std::chrono::year, which
  // ends at 32767. Day 146,097 leaves remainder 0 and one whole cycle, so it becomes 1 January
  // 2370.
  const year_month_day date{sys_days{std::chrono::days(static_cast<std::int64_t>(days % kDaysPer400Years))}};
  return {static_cast<std::int64_t>(static_cast<int>(date.year())) +
              static_cast<std::int64_t>(days / kDaysPer400Years) * 400,
          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day())};
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A field of fixed width as a decimal number: an optional "+" (or "-" when signed)
// followed by at least one digit, nothing else.
std::optional<std::int64_t> read_field(std::string_view field, bool allow_minus) {
  bool negative = false;
  if (!field.empty() && (field[0] == '+' || (allow_minus && field[0] == '-'))) {
    negative = field[0] == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) return std::nullopt;
  // The callers pass at most four characters, so the value cannot overflow; a wider field would
  // need a bound here.
  std::int64_t value = 0;
  for (char c : field) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Steps 3 to 7 of the timestamp reading: fields by byte position, the tail ignored.
std::optional<std::uint64_t> parse_utc_fields(std::string_view text) {
  // 19 is the length of "2024-01-02T03:04:05". The characters between the fields are not looked
  // at, so other separators are accepted too.
  if (text.size() < 19) return std::nullopt;
  const auto year = read_field(text.substr(0, 4), true);
  const auto month = read_field(text.substr(5, 2), false);
  const auto day = read_field(text.substr(8, 2), false);
  const auto hour = read_field(text.substr(11, 2), false);
  const auto minute = read_field(text.substr(14, 2), false);
  const auto second = read_field(text.substr(17, 2), false);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Month and day are bounded because the calendar arithmetic needs them to be. The clock fields
  // are simply added up, so 23:59:60 becomes the first second of the next day.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // Dates before 1970 have no place in the unsigned result.
  if (days < 0) return std::nullopt;
  return static_cast<std::uint64_t>(days) * 86400 + static_cast<std::uint64_t>(*hour) * 3600 +
         static_cast<std::uint64_t>(*minute) * 60 + static_cast<std::uint64_t>(*second);
}

// The characters PowerShell reads as a single quote: U+0027 and U+2018 to U+201B.
std::size_t single_quote_length(std::string_view text, std::size_t i) {
  if (text[i] == '\'') return 1;
  // In UTF-8 these four quotes share the bytes E2 80 and differ in the third, 98 to 9B. The length
  // test keeps a sequence cut off at the end of the text from being read past it.
  if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80') {
    // Made unsigned because a plain char may be signed, and a negative value would fail the range
    // test.
    const auto third = static_cast<unsigned char>(text[i + 2]);
    if (third >= 0x98 && third <= 0x9B) return 3;
  }
  return 0;
}

}  // namespace

// ---- digests -----------------------------------------------------------------------

struct Sha256Stream::Ctx {
  // Stays null when SHA-256 cannot be set up; update then does nothing and finish_hex returns an
  // empty text.
  DigestCtx digest = new_sha256();
};

Sha256Stream::Sha256Stream() : ctx_(new Ctx) {}
Sha256Stream::~Sha256Stream() {
  delete ctx_;
}
// The stream owns its context through a plain pointer. A moved-from stream holds null, which
// update, finish_hex and the destructor all accept.
Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  // The old context goes to `other`, whose destructor frees it, so nothing leaks and moving a
  // stream onto itself changes nothing.
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256Stream::update(std::string_view bytes) {
  if (ctx_ != nullptr && ctx_->digest) EVP_DigestUpdate(ctx_->digest.get(), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_hex() {
  if (ctx_ == nullptr || !ctx_->digest) return {};
  std::string hex = finish_hex_of(ctx_->digest.get());
  // A finished context must not be used again. Once it is dropped, later updates are ignored and a
  // second finish_hex gives an empty text.
  ctx_->digest.reset();
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Stream digest;
  digest.update(bytes);
  return digest.finish_hex();
}

// All checks are made on the opened descriptor, so the file tested is the one read even if the
// path changes meanwhile. Each chunk is valid only during its call, because the buffer is reused.
// An error can come after some chunks were delivered, so the caller must then discard what it
// built from them. `chunk_bytes` must not be 0, or the first read would look like the end of the
// file.
Status read_file_chunks(const fs::path& path, std::size_t chunk_bytes,
                        const std::function<void(std::string_view)>& on_chunk, const FileReadLimits& limits,
                        const std::function<void(std::uint64_t size)>& on_open) {
  // The type is known only after opening, so the open itself must do no harm: O_NONBLOCK keeps it
  // from waiting for a writer on a FIFO, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!limits.follow_links) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // Under O_NOFOLLOW this error means that the path ends in a link. When links are followed it
    // means too many of them, and keeps the system's own message.
    if (errno == ELOOP && !limits.follow_links) return fail(std::string(kNotRegularFile));
    return fail(os_message(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before the close, which may change errno.
    const int err = errno;
    ::close(fd);
    return fail(os_message(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? os_message(EISDIR) : std::string(kNotRegularFile));
  }
  // With no limit given, the largest 64-bit number takes its place, so both size tests below work
  // without a special case.
  const std::uint64_t max_bytes = limits.max_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(std::string(kFileTooLarge));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Called once, after every check has passed and before the first chunk. The size is the one at
  // opening; the bytes delivered may differ if the file changes.
  if (on_open) on_open(static_cast<std::uint64_t>(st.st_size));
  auto buffer = std::make_unique_for_overwrite<char[]>(chunk_bytes);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.get(), chunk_bytes);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any byte came, so it is simply repeated.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_message(err));
    }
    total += static_cast<std::uint64_t>(n);
    // Tested before the chunk is passed on, so on_chunk never gets more than the limit in total.
    if (total > max_bytes) {  // grew after the check
      ::close(fd);
      return fail(std::string(kFileTooLarge));
    }
    on_chunk(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  Sha256Stream digest;
  Status read =
      read_file_chunks(path, kDigestBufferBytes, [&](std::string_view chunk) { digest.update(chunk); });
  if (!read) return fail(read.error());
  std::string hex = digest.finish_hex();
  // Even an empty file has a digest of 64 digits, so an empty text can only mean that SHA-256
  // could not be set up.
  if (hex.empty()) return fail("sha256_unavailable");
  return hex;
}

std::optional<std::string> compact_json_text(const json& value) {
  try {
    // Indent -1 writes one line without added blanks. The strict handler throws on a string that
    // is not valid UTF-8, and the catch below turns that into no value.
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

namespace {

// Deepest nesting of arrays and objects outside strings; stops counting past `limit`.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  // Counts brackets without matching their kinds and ignores a stray closing one, since the parser
  // judges the syntax afterwards. [{"a":[1]}] gives 3, while brackets inside strings do not count.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Builds the value while the parser reads it, refusing what would be read two ways:
// a key twice in one object (the library keeps the last), and an integer literal
// beyond 64 bits (the library keeps a rounded double).
class StrictJsonBuilder {
 public:
  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const std::string& literal) {
    // The parser also hands over integers too large for 64 bits here, and only their literal shows
    // it: 18446744073709551616 has no point or exponent and is refused, while 1e30 is kept.
    if (literal.find_first_of(".eE") == std::string::npos) return refuse("json_number_out_of_range");
    return put(value);
  }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(std::string& name) {
    json& object = *open_.back();
    // Must come before the next line, which creates the member and would make every key look
    // present.
    if (object.contains(name)) return refuse("json_duplicate_key");
    // Creates the member as null and remembers its address for the value that follows. A nested
    // object may then reuse slot_ for its own keys, because the outer member has already been
    // filled.
    slot_ = &object[name];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) {
    return refuse(json_error_text(error));
  }

  // Leaves the builder without its value, so it is called once, after a successful parse.
  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Puts a value where the parser stands, as the root, at the end of the open array or in the slot
  // of the last key, and returns its address. open() keeps that address for containers. It stays
  // valid while the container is open, since its parent receives nothing new until the container
  // is closed.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool refuse(std::string text) {
    // The first reason is kept. Returning false from an event makes the parser stop.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  json root_;
  // The containers not yet closed, outermost first. They point into root_, so root_ must not move
  // during a parse.
  std::vector<json*> open_;
  // Where the value of the last key goes; used only while the innermost open container is an
  // object.
  json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

std::string json_error_text(const json::exception& error) {
  std::string text = error.what();
  // Each marker starts the part of a message that quotes input bytes.
  for (std::string_view quoting : {"; last read:", "; last byte:", ": 0x"}) {
    // Everything from the marker on is cut, so "invalid literal; last read: 'abc'" becomes
    // "invalid literal". The position and the kind of error stand before it and stay.
    if (const auto at = text.find(quoting); at != std::string::npos) text.erase(at);
  }
  return text;
}

Result<json> parse_json_text(std::string_view text) {
  // The parser would skip a byte-order mark silently; JSON text carries none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(
        "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected byte-order mark");
  }
  // Measured on the text, so no value deeper than the limit is ever built and later recursion over
  // a parsed value stays bounded.
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return fail("json_nesting_too_deep");
  StrictJsonBuilder builder;
  try {
    // A refusal leaves its reason in the builder; the fixed text serves a failure that left none.
    if (!json::sax_parse(text, &builder)) return fail(builder.error().empty() ? "json_parse_failed" : builder.error());
  } catch (const json::exception& e) {
    return fail(json_error_text(e));
  }
  return builder.take();
}

// The library's json type keeps object keys sorted, so two objects with the same members give the
// same digest whatever order they were filled in.
std::string json_sha256_hex(const json& value) {
  return sha256_hex(compact_json_text(value).value_or(""));
}

// ---- time --------------------------------------------------------------------------

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  // The steady clock is not moved by changes of the system time. `start` must not lie in the
  // future, or the negative difference would become a huge unsigned number.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping round to a huge number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t now_unix_secs() {
  return unix_secs_at(std::chrono::system_clock::now());
}

std::string now_utc_text() {
  return utc_text_from_unix(now_unix_secs());
}

// The seconds split into whole days for the date and a rest for the clock: 90061 is day 1 and 3661
// seconds, so "1970-01-02T01:01:01.000Z". The milliseconds are fixed at 000, as the input has
// whole seconds only.
std::string utc_text_from_unix(std::uint64_t secs) {
  const std::uint64_t in_day = secs % 86400;
  const CivilDate date = civil_from_days(secs / 86400);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.000Z", static_cast<long long>(date.year),
                date.month, date.day, static_cast<unsigned>(in_day / 3600),
                static_cast<unsigned>(in_day % 3600 / 60), static_cast<unsigned>(in_day % 60));
  return text;
}

std::optional<std::uint64_t> parse_utc_timestamp(std::string_view text) {
  // The fields are read by byte position, so a blank in front would shift them all.
  return parse_utc_fields(trim_unicode(text));
}

// A positive "published_unix" wins. When it is missing, zero, negative or no integer,
// "reported_at" is tried, and without a readable text there the answer is empty.
std::optional<std::uint64_t> publication_unix_time(const json* publication) {
  if (publication == nullptr || !publication->is_object()) return std::nullopt;
  if (auto it = publication->find("published_unix"); it != publication->end()) {
    // The unsigned test comes first because is_number_integer is true for unsigned values too, and
    // one above the signed range would turn negative if read as int64.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() > 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  if (auto it = publication->find("reported_at"); it != publication->end() && it->is_string()) {
    return parse_utc_fields(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

// ---- texts and lists -----------------------------------------------------------------

bool same_trimmed_nonempty(std::string_view a, std::string_view b) {
  const std::string ta = trim_unicode(a);
  const std::string tb = trim_unicode(b);
  // Two blank texts do not count as the same, so a value missing on both sides is no match.
  return !ta.empty() && ta == tb;
}

// Makes each argument a PowerShell literal in single quotes, where only a quote needs care and is
// written twice: it's becomes 'it''s', and an empty argument becomes ''. A curly quote is doubled
// as itself, with all its bytes, because PowerShell would end the literal at it as well.
std::vector<std::string> quote_command_args(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  for (const std::string& arg : args) {
    std::string out = "'";
    for (std::size_t i = 0; i < arg.size();) {
      const std::size_t quote = single_quote_length(arg, i);
      if (quote > 0) {
        out.append(arg, i, quote);
        out.append(arg, i, quote);
        i += quote;
      } else {
        out += arg[i++];
      }
    }
    out += '\'';
    quoted.push_back(std::move(out));
  }
  return quoted;
}

// Takes every run of digits, whatever stands between them: "v2.10-rc3" gives 2, 10 and 3. A number
// above 4294967295 is left out, so the ones after it move up a place.
std::vector<std::uint32_t> parse_version_numbers(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    // Goes on to the last digit even after an overflow; otherwise the rest of the run would be
    // read as a number of its own.
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (!overflow) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        overflow = value > 0xFFFFFFFFull;
      }
    }
    if (!overflow) numbers.push_back(static_cast<std::uint32_t>(value));
  }
  return numbers;
}

LineCursor::LineCursor(std::string_view text) : text_(text) {}

// A line break ends its line and opens no further one: "a\r\nb\n" gives "a", "b" and then nothing.
// An empty line in between comes back as an empty text, so only an empty optional means the end.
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

// Reads on from where the cursor stands, so repeated calls walk through all the misses. From
// "libfoo.so.1 => not found" it returns "libfoo.so.1"; colons at the end of that first word are
// cut off, and a line that leaves no name is passed over.
std::optional<std::string> next_missing_library(LineCursor& lines) {
  while (auto line = lines.next_line()) {
    if (!contains(ascii_lower(*line), "not found")) continue;
    const std::vector<std::string> words = split_unicode_whitespace(*line);
    if (words.empty()) continue;
    std::string name = words.front();
    while (!name.empty() && name.back() == ':') name.pop_back();
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

std::vector<fs::directory_entry> read_dir_ok_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that is missing or cannot be opened gives the same empty list as an empty one.
  if (ec) return entries;
  // A failed step ends the iterator (the POSIX listing cannot resume past an error);
  // everything read until then is kept.
  for (const fs::directory_iterator end; it != end;) {
    entries.push_back(*it);
    it.increment(ec);
    if (ec) break;
  }
  return entries;
}

json json_value_or(const Result<json>& outcome, json fallback) {
  return outcome.has_value() ? *outcome : std::move(fallback);
}

// Searches depth first and stops at the first match. The name of `folder` itself is not tested,
// but those of the folders below it are, before they are entered.
bool any_entry_name_below(const std::filesystem::path& folder,
                          const std::function<bool(const std::filesystem::path& name)>& matches) {
  for (const auto& entry : read_dir_ok_entries(folder)) {
    if (matches(entry.path().filename())) return true;
    std::error_code ec;
    // The entry's own status is used, so a link to a folder is tested by name but not entered, and
    // links that form a circle cannot make the recursion endless.
    if (std::filesystem::is_directory(entry.symlink_status(ec)) && any_entry_name_below(entry.path(), matches))
      return true;
  }
  return false;
}

}  // namespace qfh
