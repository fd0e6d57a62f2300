#include "bundle_module.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "platform/files.h"

namespace platform::detail {

namespace {

// Whether [offset, offset + length) lies inside a file of `size` bytes.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

bool readAt(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
  auto* at = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t n = ::pread(fd, at, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Why the loader must not map the file: dlopen maps the segments the headers name, and touching a
// page past the end of the file ends the process with SIGBUS. Empty when it is a shared object of
// this machine whose headers and segments lie inside the file.
std::string damage(int fd, std::uint64_t size) {
  ElfW(Ehdr) header{};
  if (size < sizeof header || !readAt(fd, &header, sizeof header, 0)) return "too short for a shared object";
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  const unsigned char ownClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  const unsigned char ownOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (header.e_ident[EI_CLASS] != ownClass || header.e_ident[EI_DATA] != ownOrder || header.e_type != ET_DYN)
    return "not a shared object of this machine";
  if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 ||
      !inside(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)), size))
    return "damaged: its program headers lie outside the file";
  if (header.e_shnum > 0 && (header.e_shentsize != sizeof(ElfW(Shdr)) ||
                             !inside(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(ElfW(Shdr)), size)))
    return "damaged: its section headers lie outside the file";
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!readAt(fd, segments.data(), segments.size() * sizeof(ElfW(Phdr)), header.e_phoff))
    return "damaged: its program headers cannot be read";
  for (const auto& segment : segments) {
    if (segment.p_type == PT_NULL) continue;
    if (!inside(segment.p_offset, segment.p_filesz, size)) return "damaged: a segment lies outside the file";
  }
  return {};
}

}  // namespace

void* openBundleModule(const std::string& what, const std::string& path, const char* symbol) {
  const auto fail = [&](const std::string& reason) -> std::runtime_error {
    return std::runtime_error(what + " module " + path + ": " + reason);
  };
  // Not through a link, and never waiting on a FIFO put in its place.
  nivola::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) throw fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  if (const std::string reason = damage(fd.get(), static_cast<std::uint64_t>(st.st_size)); !reason.empty())
    throw fail(reason);
  // The file checked, by its descriptor: a name swapped meanwhile does not reach the loader.
  const std::string opened = "/proc/self/fd/" + std::to_string(fd.get());
  // Never unloaded: what it made lives as long as the process.
  void* module = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) throw fail(::dlerror());
  void* entry = ::dlsym(module, symbol);
  if (!entry) throw fail(std::string("no ") + symbol);
  return entry;
}

void* bundleModuleEntry(const std::string& what, const char* file, const char* symbol, std::string& path) {
  const std::string program = files::readLink("/proc/self/exe").value_or("");
  if (program.empty()) throw std::runtime_error(what + " module: the program's own path is unknown");
  path = files::joinPath(files::parentPath(files::parentPath(program)), std::string("Frameworks/") + file);
  return openBundleModule(what, path, symbol);
}

}  // namespace platform::detail
