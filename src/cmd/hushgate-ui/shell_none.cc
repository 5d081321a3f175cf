// No native window in this build yet: the page runs in a browser through the browser bridge.
#include "cmd/hushgate-ui/shell.h"

namespace hushgate::ui {

std::unique_ptr<Shell> NativeShell() {
  return nullptr;
}

}  // namespace hushgate::ui
