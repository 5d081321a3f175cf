/*
 * Calls ShareOneHeap before building the argument list, then exits with Dispatch's result.
 */
#include <string>
#include <vector>

#include "cmd/hushgate/commands.h"
#include "os/memory.h"

int main(int argc, char** argv) {
  hushgate::os::ShareOneHeap();
  const std::vector<std::string> args(argv + 1, argv + argc);
  return hushgate::cmd::Dispatch(args);
}
