/*
 * Finds the fixture Blender builds under the test binary directory and turns them into pins, a
 * seeded runtime folder, a damaged copy or a file fed through a FIFO. Digests are taken from the
 * files on disk, so pins follow a rebuilt fixture. PipedFile ties a writer thread to its FIFO: the
 * constructor makes the FIFO and starts the thread, and the destructor drains the pipe until the
 * thread is done, joins it and removes the FIFO.
 */
#include "support/runtime_fixtures.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "base/digest.h"
#include "job_runtime/check.h"
#include "job_runtime/libs.h"
#include "support/test_env.h"

namespace qfh::test {

namespace fs = std::filesystem;

namespace {
fs::path fixture_dir(std::string_view name) {
  return fs::path(QFH_TEST_BINARY_DIR) / "standins" / "blender" / name;
}
}  // namespace

fs::path fixture_archive(std::string_view name) {
  return fixture_dir(name) / "blender-4.1.1-linux-x64.tar.xz";
}

fs::path fixture_binary(std::string_view name) {
  return fixture_dir(name) / "stage" / "blender-4.1.1-linux-x64" / "blender";
}

std::string file_sha256(const fs::path& path) {
  auto digest = sha256_file_hex(path);
  if (!digest) throw std::runtime_error("cannot hash " + path.string() + ": " + digest.error());
  return *digest;
}

std::vector<std::string> sorted_names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an end iterator, so the loop does
  // not run and the list stays empty.
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

RuntimePins fixture_pins(std::string_view name, std::string url, int timeout_secs) {
  const fs::path binary = fs::exists(fixture_binary(name)) ? fixture_binary(name) : fixture_binary("good");
  return RuntimePins{ArchiveSource{std::move(url), file_sha256(fixture_archive(name)), timeout_secs},
                     file_sha256(binary)};
}

void seed_runtime(const fs::path& data_dir, std::string_view fixture) {
  const fs::path root = runtime_root(data_dir);
  fs::create_directories(root);
  fs::copy_file(fixture_binary(fixture), root / "blender", fs::copy_options::overwrite_existing);
  if (auto libs = install_runtime_libs(root); !libs)
    throw std::runtime_error("seed_runtime: " + libs.error());
}

void write_corrupted_copy(const fs::path& source, const fs::path& target) {
  std::string bytes = read_file(source);
  if (bytes.size() < 256) throw std::runtime_error("fixture too small to corrupt");
  // The size check keeps these 64 bytes inside the file: 1000 bytes change at 500 to 563. XOR with
  // a non-zero value alters each of them, whatever it held.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
    bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  write_file(target, bytes);
}

PipedFile::PipedFile(fs::path fifo, fs::path source, std::size_t piece_bytes,
                     std::function<void(std::uint64_t written)> between)
    : fifo_(std::move(fifo)), size_(fs::file_size(source)) {
  // Made before the thread starts, so a reader can open the path as soon as the constructor
  // returns. An existing path makes this throw.
  if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  writer_ = std::thread([this, source = std::move(source), piece_bytes, between = std::move(between)] {
    // A reader that goes away makes write fail with EPIPE instead of signalling.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const std::string bytes = read_file(source);
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    if (fd < 0) {
      // Set on both ways out of the thread, because the destructor reads until it is true.
      done_ = true;
      return;
    }
    std::uint64_t written = 0;
    if (between) between(0);
    while (written < bytes.size()) {
      // Ten bytes in pieces of 4 go out as 4, 4 and 2, with `between` given 0, 4, 8 and 10. A
      // piece size of 0 would make no progress.
      const std::size_t n = std::min<std::uint64_t>(piece_bytes, bytes.size() - written);
      std::size_t done = 0;
      while (done < n) {
        const ssize_t w = ::write(fd, bytes.data() + written + done, n - done);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
      if (done < n) break;
      written += n;
      if (between) between(written);
    }
    ::close(fd);
    done_ = true;
  });
}

PipedFile::~PipedFile() {
  if (writer_.joinable()) {
    // Takes whatever a reader left unread, so the writer always finishes.
    const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      char buffer[65536];
      while (!done_) {
        // Zero means that no writer has the pipe open, either not yet or no longer, so it waits
        // briefly and looks at done_ again.
        if (::read(fd, buffer, sizeof buffer) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    writer_.join();
    if (fd >= 0) ::close(fd);
  }
  std::error_code ec;
  fs::remove(fifo_, ec);
}

}  // namespace qfh::test
