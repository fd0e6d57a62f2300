// nivola-ditto: writes a folder's contents into a new ZIP archive, as the system's copy tool does
// for the tools:  nivola-ditto -c -k FOLDER ARCHIVE.zip
// The archive's top level holds the folder's items themselves, not the folder. Regular files and
// folders only. The archive is made under a hidden name beside its destination and moved into
// place without replacing anything; a failure leaves nothing behind. Messages go to standard
// error; the exit status is 0 on success, 1 otherwise.
#include <unistd.h>

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <platform/files.h>

#include "base/codec.h"

namespace {

namespace files = platform::files;
namespace fs = std::filesystem;

int fail(const std::string& message) {
  std::cerr << "nivola-ditto: " << message << "\n";
  return 1;
}

// Entry names below the folder, parents before their contents, in byte order.
bool collect(const fs::path& folder, const std::string& prefix, std::vector<std::pair<std::string, bool>>& entries,
             std::string& problem) {
  std::vector<std::string> names = files::directoryContents(folder.string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path path = folder / name;
    const files::ItemType type = files::itemType(path.string(), false);
    if (type == files::ItemType::directory) {
      entries.emplace_back(prefix + name + "/", true);
      if (!collect(path, prefix + name + "/", entries, problem)) return false;
    } else if (type == files::ItemType::regular) {
      entries.emplace_back(prefix + name, false);
    } else {
      problem = path.string() + ": only files and folders are archived";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() != 4 || arguments[0] != "-c" || arguments[1] != "-k") {
    return fail("usage: nivola-ditto -c -k FOLDER ARCHIVE.zip");
  }
  const fs::path source = arguments[2];
  const std::string destination = arguments[3];
  if (files::itemExists(destination, false)) return fail(destination + ": File exists");

  std::vector<std::pair<std::string, bool>> entries;
  std::string problem;
  try {
    if (!collect(source, "", entries, problem)) return fail(problem);
  } catch (const std::exception& error) {
    return fail(error.what());
  }

  // A name nobody can foresee: one taken in advance would make every run fail.
  const std::optional<std::string> uuid = nivola::codec::randomUuid();
  if (!uuid) return fail("no randomness for a temporary name");
  const std::string temporary = files::joinPath(files::parentPath(destination), ".nivola-ditto-" + *uuid + ".zip");
  int error = 0;
  zip_t* archive = zip_open(temporary.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!archive) {
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    const std::string message = temporary + ": " + zip_error_strerror(&details);
    zip_error_fini(&details);
    return fail(message);
  }
  for (const auto& [name, folder] : entries) {
    if (folder) {
      if (zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
        problem = name + ": " + zip_strerror(archive);
        break;
      }
      continue;
    }
    zip_source_t* file = zip_source_file(archive, (source / name).c_str(), 0, -1);
    if (!file || zip_file_add(archive, name.c_str(), file, ZIP_FL_ENC_UTF_8) < 0) {
      if (file) zip_source_free(file);
      problem = name + ": " + zip_strerror(archive);
      break;
    }
  }
  if (!problem.empty()) {
    zip_discard(archive);
    return fail(problem);
  }
  if (zip_close(archive) != 0) {
    problem = temporary + ": " + zip_strerror(archive);
    zip_discard(archive);
    ::unlink(temporary.c_str());
    return fail(problem);
  }
  try {
    files::moveItem(temporary, destination);
  } catch (const std::exception& failure) {
    ::unlink(temporary.c_str());
    return fail(failure.what());
  }
  return 0;
}
