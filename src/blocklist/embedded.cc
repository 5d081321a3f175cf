/*
 * Views the list text between two external symbols, its length being their distance, and parses it
 * on request.
 */
#include "blocklist/list.h"

extern "C" const char hushgate_blocklist_begin[];
extern "C" const char hushgate_blocklist_end[];

namespace hushgate::blocklist {

std::string_view Embedded() {
  return {hushgate_blocklist_begin,
          static_cast<std::size_t>(hushgate_blocklist_end - hushgate_blocklist_begin)};
}

List Default() {
  return List::Parse(Embedded());
}

}  // namespace hushgate::blocklist
