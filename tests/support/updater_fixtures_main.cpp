// Builds the signed installer fixtures: a tiny NSIS installer, signed and
// time-stamped, signed only, by a foreign publisher, under an untrusted root,
// tampered after signing, and unsigned. Time stamps come from a loopback TSA
// (the service double answering with `openssl ts -reply`).
//
// updater-fixtures PKI_DIR SOURCE_DIR OUT_DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/child_process.h"
#include "support/service_double.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using namespace qfh;

namespace {

bool run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  platform::SpawnOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  // makensis writes its output next to the script; run it from the work folder.
  if (!cwd.empty()) fs::current_path(cwd);
  auto out = run_with_timeout(options, 300);
  if (!out || out->code != 0) {
    std::cerr << "updater-fixtures: " << argv.front() << " failed: " << (out ? out->err + out->out : out.error())
              << "\n";
    return false;
  }
  return true;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: updater-fixtures PKI_DIR SOURCE_DIR OUT_DIR\n";
    return 2;
  }
  const fs::path pki = fs::absolute(argv[1]);
  const fs::path source = fs::absolute(argv[2]);
  const fs::path out = fs::absolute(argv[3]);
  const fs::path work = out / "work";
  fs::remove_all(out);
  fs::create_directories(work);

  test::write_file(work / "installer.nsi", test::read_file(source / "installer.nsi"));
  test::write_file(work / "serial", "01\n");
  test::write_file(work / "tsa.cnf", replaced(replaced(test::read_file(source / "tsa.cnf.in"), "@PKI@", pki.string()),
                                              "@SERIAL@", (work / "serial").string()));
  if (!run({"makensis", "-V1", "installer.nsi"}, work)) return 1;
  fs::copy_file(work / "unsigned.exe", out / "unsigned.exe");

  test::ServiceDouble tsa;
  tsa.add_handler([&](const test::RecordedRequest& request) -> std::optional<test::Reply> {
    if (request.method != "POST") return std::nullopt;
    test::write_file(work / "query.der", request.body);
    if (!run({"openssl", "ts", "-reply", "-config", (work / "tsa.cnf").string(), "-queryfile",
              (work / "query.der").string(), "-out", (work / "reply.der").string()}))
      return test::Reply::empty(500);
    return test::Reply::text(200, test::read_file(work / "reply.der"), "application/timestamp-reply");
  });
  const std::string tsa_url = tsa.url("/tsa");

  struct Variant {
    std::string file;
    std::string signer;
    bool timestamp;
  };
  const std::vector<Variant> variants = {
      {"signed-timestamped.exe", "publisher", true},
      {"signed-only.exe", "publisher", false},
      {"foreign.exe", "foreign", true},
      {"untrusted.exe", "untrusted-publisher", true},
  };
  for (const auto& v : variants) {
    std::vector<std::string> args = {"osslsigncode", "sign", "-certs", (pki / (v.signer + ".pem")).string(),
                                     "-key", (pki / (v.signer + ".key")).string(), "-h", "sha256"};
    if (v.timestamp) args.insert(args.end(), {"-ts", tsa_url});
    args.insert(args.end(), {"-in", (out / "unsigned.exe").string(), "-out", (out / v.file).string()});
    if (!run(args)) return 1;
  }
  // One byte changed inside the signed image: the digest no longer matches.
  std::string tampered = test::read_file(out / "signed-timestamped.exe");
  tampered[tampered.size() / 3] ^= 0x5a;
  test::write_file(out / "tampered.exe", tampered);

  fs::remove_all(work);
  test::write_file(out / "stamp", "ok\n");
  return 0;
}
