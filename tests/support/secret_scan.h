#pragma once
// The forms in which a token can be carried through a text (its base64 in both
// alphabets, percent-encoded and \u-escaped), and looking for them in what a test
// collected. Written here independently of the node's guard, so a test of the guard
// does not check it against itself.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/service_double.h"
#include "support/test_env.h"

namespace qfh::test {

inline std::string base64_of(std::string_view bytes, bool url = false) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 0x3F]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out += rest == 2 ? std::string(1, alphabet[(v >> 6) & 0x3F]) + (url ? "" : "=") : (url ? "" : "==");
  }
  return out;
}

// Every byte as %XX, upper- or lower-case hex.
inline std::string percent_of(std::string_view bytes, bool lower = false) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, lower ? "%%%02x" : "%%%02X", c);
    out += buf;
  }
  return out;
}

// Every character as a backslash, "u" and four hex digits (ASCII text).
inline std::string u_escaped_of(std::string_view text) {
  std::string out;
  char buf[8];
  for (unsigned char c : text) {
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  }
  return out;
}

// Named forms of the token, for scanning what a test collected.
inline std::vector<std::pair<std::string, std::string>> token_forms(const std::string& token) {
  return {{"token", token},
          {"base64", base64_of(token)},
          {"base64 url", base64_of(token, true)},
          {"base64 of the header", base64_of("Bearer " + token)},
          {"percent-encoded", percent_of(token)},
          {"percent-encoded, lower case", percent_of(token, true)},
          {"u-escaped", u_escaped_of(token)},
          {"second half", token.substr(token.size() / 2)}};
}

// Named texts a test looks for.
using Needles = std::vector<std::pair<std::string, std::string>>;

// The names of the needles that the text holds.
inline std::vector<std::string> needles_in(std::string_view text, const Needles& needles) {
  std::vector<std::string> found;
  for (const auto& [name, form] : needles)
    if (text.find(form) != std::string_view::npos) found.push_back(name);
  return found;
}

// The names of the token's forms that the text holds.
inline std::vector<std::string> token_forms_in(std::string_view text, const std::string& token) {
  return needles_in(text, token_forms(token));
}

// "<where>: <needle>" for each needle a place holds.
inline void note_needles(std::vector<std::string>& found, const std::string& where, std::string_view text,
                         const Needles& needles) {
  for (const std::string& name : needles_in(text, needles)) found.push_back(where + ": " + name);
}

// Where a data folder holds a needle: the name of each entry under it, and the text of
// each regular file ("worker-identity.json" without its `token` field), as
// "<path>: <needle>".
inline std::vector<std::string> data_folder_needles(const std::filesystem::path& data_dir,
                                                    const Needles& needles) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir)) {
    const std::string where = entry.path().string();
    note_needles(found, where + " (name)", entry.path().filename().string(), needles);
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::string text = read_file(entry.path());
    if (entry.path() == data_dir / "worker-identity.json") {
      nlohmann::json identity = nlohmann::json::parse(text, nullptr, false);
      if (identity.is_object()) {
        identity.erase("token");
        text = identity.dump();
      }
    }
    note_needles(found, where, text, needles);
  }
  return found;
}

// Where recorded requests hold a needle: each one's target, body and headers, the
// authorization header aside, as "<method> <target> <part>: <needle>".
inline std::vector<std::string> request_needles(const std::vector<RecordedRequest>& requests,
                                                const Needles& needles) {
  std::vector<std::string> found;
  for (const RecordedRequest& r : requests) {
    const std::string where = r.method + " " + r.target;
    note_needles(found, where + " target", r.target, needles);
    note_needles(found, where + " body", r.body, needles);
    for (const auto& [name, value] : r.headers) {
      std::string lowered = name;
      for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lowered != "authorization") note_needles(found, where + " " + name, value, needles);
    }
  }
  return found;
}

// Reply bodies that hold `part` (a stretch of a token without its prefix) cut in two at
// its middle, by label: under keys that sort the other way, with a field between, as a
// key and its value, as a value and a later key, and reversed in a list. With each
// half shorter than the token's run length and `part` at least that long, each body
// holds a run across two of its texts and none in one.
inline std::vector<std::pair<std::string, nlohmann::json>> split_token_bodies(const std::string& part) {
  const std::string first = part.substr(0, part.size() / 2), second = part.substr(part.size() / 2);
  return {{"reversed keys", {{"error", first}, {"detail", second}}},
          {"a field between", {{"a", first}, {"b", "status ok"}, {"c", second}}},
          {"key and value", {{first, second}}},
          {"value and a later key", {{"a", first}, {"code", 7}, {second, true}}},
          {"reversed in a list", {{"list", nlohmann::json::array({second, "x", first})}}}};
}

// Every entry of a zip archive by name, as python's zipfile reads it (the service
// side's reader); `scratch` is a folder for the reader's script.
inline std::map<std::string, std::string> zip_entry_texts(const std::filesystem::path& zip,
                                                          const std::filesystem::path& scratch) {
  const std::filesystem::path script = scratch / "zip_entries.py";
  write_file(script,
             "import json,sys,zipfile\n"
             "z=zipfile.ZipFile(sys.argv[1])\n"
             "print(json.dumps({n: z.read(n).decode('utf-8', 'replace') for n in z.namelist()}))\n");
  const RunResult run = run_program("/usr/bin/python3", {script.string(), zip.string()});
  std::map<std::string, std::string> entries;
  if (run.code != 0) return entries;
  const nlohmann::json parsed = nlohmann::json::parse(run.out);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) entries[it.key()] = it.value().get<std::string>();
  return entries;
}

}  // namespace qfh::test
