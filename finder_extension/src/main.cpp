// NivolaFinder: the Finder Sync extension. The system's extension entry makes the principal
// object and serves Finder.
#include <memory>

#include "base/fd.h"
#include "finder_extension/finder_sync.h"

int main(int argc, char** argv) {
  nivola::reserveStandardDescriptors();
  return platform::finder_sync::extensionMain(argc, argv,
                                              [] { return std::make_shared<finder_extension::FinderSync>(); });
}
