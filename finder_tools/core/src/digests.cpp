// ToolCore: the four digests of a file in one pass.
//
// The file is read once, in 1 MiB blocks; each block is digested by four threads at once, one per
// digest, while the next block is read. Two blocks are held at a time, whatever the file's size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <platform/crypto.h>
#include <platform/files.h>

#include "base/fd.h"
#include "finder_tools/tool_core.h"

namespace finder_tools {

namespace {

namespace crypto = platform::crypto;
namespace files = platform::files;

constexpr std::size_t kBlockBytes = 1 << 20;
constexpr std::array<crypto::Algorithm, 4> kAlgorithms = {crypto::Algorithm::md5, crypto::Algorithm::sha1,
                                                          crypto::Algorithm::sha256, crypto::Algorithm::sha512};

// Hands each block to the four digesting threads and waits until all of them are done with it.
class Digesters {
 public:
  Digesters() {
    for (std::size_t i = 0; i < kAlgorithms.size(); ++i) {
      digests_.emplace_back(kAlgorithms[i]);
    }
    for (std::size_t i = 0; i < kAlgorithms.size(); ++i) threads_.emplace_back([this, i] { work(i); });
  }
  ~Digesters() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Digesters(const Digesters&) = delete;
  Digesters& operator=(const Digesters&) = delete;

  // Starts digesting the block; it must stay untouched until wait() returns.
  void start(const char* data, std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      data_ = data;
      size_ = size;
      pending_ = threads_.size();
      ++generation_;
    }
    wake_.notify_all();
  }
  // Waits for the block given last; rethrows a digest's failure.
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    if (failure_) std::rethrow_exception(failure_);
  }
  std::string finish(std::size_t index) { return digests_[index].finishHex(); }

 private:
  void work(std::size_t index) {
    std::uint64_t seen = 0;
    for (;;) {
      const char* data = nullptr;
      std::size_t size = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return ending_ || generation_ != seen; });
        if (ending_) return;
        seen = generation_;
        data = data_;
        size = size_;
      }
      std::exception_ptr failure;
      try {
        digests_[index].update(data, size);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        if (failure && !failure_) failure_ = failure;
        --pending_;
      }
      done_.notify_all();
    }
  }

  std::vector<crypto::Digest> digests_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pending_ = 0;
  std::uint64_t generation_ = 0;
  bool ending_ = false;
  std::exception_ptr failure_;
};

}  // namespace

std::string ToolCore::hash(const Path& file) const { return hash(files::holdItem(file.string())); }

std::string ToolCore::hash(const files::HeldItem& item) const {
  // Only a regular file is opened: opening a FIFO would wake its writer, a device could be endless.
  // The item itself is taken in its held folder without opening it (a link is not followed),
  // checked, and that very item then opened for reading.
  const std::string file = item.path();
  nivola::UniqueFd taken(::openat(item.folder(), item.name().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!taken) throw files::FileError(errno, "open", file);
  struct stat status {};
  if (::fstat(taken.get(), &status) != 0) throw files::FileError(errno, "stat", file);
  if (!S_ISREG(status.st_mode)) throw files::FileError(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, "open", file);
  const std::string self = "/proc/self/fd/" + std::to_string(taken.get());
  nivola::UniqueFd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw files::FileError(errno, "open", file);

  const auto read = [&](char* block) {
    for (;;) {
      const ssize_t n = ::read(fd.get(), block, kBlockBytes);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw files::FileError(errno, "read", file);
    }
  };
  const std::array<std::unique_ptr<char[]>, 2> blocks = {std::make_unique<char[]>(kBlockBytes),
                                                         std::make_unique<char[]>(kBlockBytes)};
  Digesters digesters;
  std::size_t size = read(blocks[0].get());
  for (std::size_t turn = 0; size > 0; ++turn) {
    digesters.start(blocks[turn % 2].get(), size);
    try {
      size = read(blocks[(turn + 1) % 2].get());
    } catch (...) {
      digesters.wait();
      throw;
    }
    digesters.wait();
  }
  return "MD5: " + digesters.finish(0) + "\nSHA1: " + digesters.finish(1) + "\nSHA256: " + digesters.finish(2) +
         "\nSHA512: " + digesters.finish(3);
}

}  // namespace finder_tools
