#pragma once
// The delegate of a tool window run modally: closing the window ends the modal loop.
#include <platform/appkit.h>

namespace nivola_tools {

class PanelCloser : public platform::appkit::WindowDelegate {
 public:
  void windowWillClose(platform::appkit::Window& window) override;
};

}  // namespace nivola_tools
