// The window shell: a frameless, fixed-size desktop window whose content is the embedded page,
// with App bound to the page's script. A native shell (WebView2 on Windows, WebKitGTK on
// Linux) plugs in here: it serves PageFiles(), forwards each page call to App::Call, and offers
// the page quit, minimise and open-in-browser. The page reaches it through its bridge shim
// (frontend/index.html): window.hushgateNative.call(op, args) returning a promise of the
// result, rejected with the error text; window.hushgateNative.quit(), .minimise(),
// .openURL(url).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "ui/app.h"

namespace hushgate::ui {

struct WindowSettings {
  static constexpr std::string_view Title = "Hushgate";  // also how roundCorners finds it
  static constexpr int Width = 500;
  static constexpr int Height = 720;
  static constexpr bool Resizable = false;
  static constexpr bool Frameless = true;
  // The page's own background, #08100c.
  static constexpr std::uint8_t Red = 8, Green = 16, Blue = 12, Alpha = 255;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Shows the window and runs until the page quits; the shell's error otherwise.
  [[nodiscard]] virtual base::Status Run(App& app) = 0;
};

// This build's native shell, or null when it has none yet.
[[nodiscard]] std::unique_ptr<Shell> NativeShell();

}  // namespace hushgate::ui
