// NivolaPointerHost --probe | --apply <config.json> | --restore <directory> | --watch <directory> <pid>
#include "base/fd.h"
#include "pointer_host/host.h"

int main(int argc, char** argv) {
  // A closed standard input must read as its end, never as a file opened later.
  nivola::reserveStandardDescriptors();
  nivola::pointer_host::keepHeapMemory();
  return nivola::pointer_host::run(argc, argv);
}
