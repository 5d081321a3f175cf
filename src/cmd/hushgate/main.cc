#include <string>
#include <vector>

#include "cmd/hushgate/commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return hushgate::cmd::Dispatch(args);
}
