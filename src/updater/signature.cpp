/*
 * Decides whether an installer may be used, and whether the running program itself is signed by
 * the maker. verify_update_package compares the file's digest with the manifest, has a
 * SignatureVerifier report on the signature, compares the signer's name and finally scans the
 * package's folder for secret-bearing names. The production verifier runs a fixed PowerShell
 * script in a child process and reads one JSON object from its output. Signer texts are compared
 * by normalised common name, not as whole subjects.
 */
#include "updater/signature.h"

#include <array>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "core/child_process.h"
#include "core/data_dir_table.h"
#include "core/update_state.h"
#include "core/wsl_bridge.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

// The file path reaches the script through the environment, so quotes or other special characters
// in it are never parsed as script. The casts make Status and Subject plain strings; without
// [string], ConvertTo-Json would write the status enum as a number and the test for "Valid" would
// fail.
const std::string_view kAuthenticodeQueryScript =
    "if (-not $env:QUIBB_AUTH_PATH) { @{ status = 'NotSigned'; subject = ''; timestamped = $false } | "
    "ConvertTo-Json -Compress; exit 0 }; $s = Get-AuthenticodeSignature -LiteralPath $env:QUIBB_AUTH_PATH; "
    "@{ status = [string]$s.Status; subject = [string]$s.SignerCertificate.Subject; timestamped = "
    "[bool]($null -ne $s.TimeStamperCertificate) } | ConvertTo-Json -Compress";

// The header's constant and the child-process table both state this time limit; the build stops if
// they drift apart.
static_assert(child_bound(ChildStep::SignatureQuery).limit == std::chrono::seconds(kSignatureQueryTimeoutSecs));

namespace {

bool starts_with_cn(std::string_view text) {
  return text.size() >= 3 && equals_ascii_ci(text.substr(0, 3), "CN=");
}

// Three names must match whole, while the identity stem and the token file name match anywhere in
// the name, so copies with a prefix or suffix are found too.
bool is_secret_slot_name(const fs::path& name) {
  const std::string raw = name.string();
  const std::string lowered = is_valid_utf8(raw) ? ascii_lower(raw) : std::string();
  return lowered == kPairingPendingFile || lowered == kCredentialStatusFile ||
         lowered == kCredentialRenewStateFile || contains(lowered, kWorkerIdentityStem) ||
         contains(lowered, kTokenFileName);
}

}  // namespace

Result<SignerInfo> PowerShellSignatureVerifier::verify(const fs::path& file) {
  return query_authenticode_signature(file);
}

const std::vector<std::string>& authenticode_query_args() {
  // -Command has to come last, because PowerShell takes everything after it as the command text.
  static const std::vector<std::string> args = {"-NoProfile",      "-NonInteractive", "-WindowStyle",
                                                "Hidden",          "-ExecutionPolicy", "Bypass",
                                                "-Command",        std::string(kAuthenticodeQueryScript)};
  return args;
}

Result<SignerInfo> query_authenticode_signature(const fs::path& file) {
  platform::SpawnOptions options;
  options.program = powershell_exe_path();
  options.args = authenticode_query_args();
  options.capture_output = true;
  options.extra_env = {"QUIBB_AUTH_PATH=" + file.string()};
  // Only an absolute path is started: never a program of the working folder.
  if (!options.program.is_absolute()) return fail(std::string(kSignatureInvalid));
  auto ran = run_with_timeout(options, child_policy(ChildStep::SignatureQuery, kSignatureInvalid));
  if (!ran) return fail(std::string(kSignatureInvalid));

  auto parsed = parse_json_text(trim_ascii(utf8_lossy(ran->out)));
  // Output that is not a JSON object becomes an empty object, so it is refused by the same status
  // test as an answer without a status.
  const json answer = parsed && parsed->is_object() ? *parsed : json::object();
  const auto status = answer.find("status");
  if (status == answer.end() || !status->is_string() || status->get_ref<const std::string&>() != "Valid")
    return fail(std::string(kSignatureInvalid));
  SignerInfo info;
  info.valid = true;
  // A missing subject stays empty and a missing timestamped stays false. Both
  // verify_update_package and running_build_signed then refuse the signer, although the status was
  // "Valid".
  if (const auto it = answer.find("subject"); it != answer.end() && it->is_string()) info.subject = it->get<std::string>();
  if (const auto it = answer.find("timestamped"); it != answer.end() && it->is_boolean())
    info.timestamped = it->get<bool>();
  return info;
}

// Takes the first comma-separated part that starts with "CN=", in either case: "O=Example,
// cn=Example Ltd" gives "EXAMPLE LTD". Text without such a part is used whole, so a publisher
// written as "Example Ltd" gives the same name.
std::string signer_common_name(std::string_view subject) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = subject.find(',', start);
    const std::string part = trim_ascii(subject.substr(start, comma == std::string_view::npos ? subject.npos : comma - start));
    if (starts_with_cn(part)) return ascii_upper(trim_ascii(std::string_view(part).substr(3)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::string whole = trim_ascii(subject);
  if (starts_with_cn(whole)) whole = trim_ascii(std::string_view(whole).substr(3));
  return ascii_upper(whole);
}

// An empty name matches nothing, not even another empty one, so two missing signers do not count
// as equal.
bool signer_matches(std::string_view a, std::string_view b) {
  const std::string name = signer_common_name(a);
  return !name.empty() && name == signer_common_name(b);
}

bool running_build_signed(SignatureVerifier& verifier) {
  auto self = platform::running_program_path();
  if (!self) return false;
  auto info = verifier.verify(*self);
  if (!info) return false;
  return info->valid && info->timestamped && signer_matches(info->subject, expected_signer_subject());
}

bool running_build_signed() {
  PowerShellSignatureVerifier verifier;
  return running_build_signed(verifier);
}

bool staging_holds_secrets(const fs::path& folder) {
  return any_entry_name_below(folder, is_secret_slot_name);
}

Status verify_update_package(const fs::path& package, const ReleaseManifest& manifest,
                             SignatureVerifier& verifier) {
  // The digest comes first, so a file that differs from the manifest is refused without starting
  // PowerShell.
  auto digest = sha256_file_hex(package);
  if (!digest) return fail(digest.error());
  if (*digest != manifest.sha256) return fail(std::string(kUpdateHashMismatch));

  auto info = verifier.verify(package);
  if (!info) return fail(info.error());
  // The signer must match both the subject built into the program and the publisher in the
  // manifest, so a manifest cannot bring in a signer of its own choosing.
  if (!info->valid || !info->timestamped || !signer_matches(info->subject, expected_signer_subject()) ||
      !signer_matches(info->subject, manifest.publisher))
    return fail(std::string(kSignatureInvalid));

  const fs::path folder = package.has_parent_path() ? package.parent_path() : package;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec)) && staging_holds_secrets(folder))
    return fail(std::string(kUpdateSecretsInStaging));
  return {};
}

}  // namespace qfh
