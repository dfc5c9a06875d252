// A top-level form: a borderless window that paints its graphic controls
// double-buffered and runs its show handler when it becomes visible.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/application.h"
#include "platform/controls.h"
#include "platform/scoped.h"

namespace ui {

enum class Position { Designed, ScreenCenter };

// What a form looks like, in design units (96 DPI). Text is UTF-8.
struct FormDesign {
  std::string caption;
  int client_width = 0;
  int client_height = 0;
  COLORREF color = RGB(0, 0, 0);
  FontDesign font{"MS Sans Serif", 11, false};  // for the windowed controls
  const char* icon = nullptr;                   // icon resource name
  Position position = Position::Designed;
  int left = 0, top = 0;
};

class Form {
 public:
  // Creates the window hidden.
  Form(Application& application, const FormDesign& design);
  // Destroys the window and its controls; the application learns of it.
  virtual ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  // Makes the window visible, painted, and returns (not modal). FormShow
  // runs first, before the window appears; showing a visible form does
  // nothing. An error met while painting is thrown from here.
  void Show();

  HWND Handle() const { return window_.get(); }
  // Outer size, equal to the client size as the form has no border.
  int Width() const;
  int Height() const;
  // A design value (96 DPI) in pixels at the system DPI.
  int Scale(int design) const { return ::MulDiv(design, dpi_, 96); }
  int Dpi() const { return dpi_; }
  HFONT Font() const { return static_cast<HFONT>(font_.get()); }

  // Repaints `rect` (client coordinates) on the next paint.
  void Invalidate(const RECT& rect);

  // While blocked, a logoff or shutdown is refused, with `reason` shown to
  // the user beside the window's caption.
  void BlockShutdown(const std::wstring& reason);
  void AllowShutdown();

  // Calls `tick` on the window's thread every `interval_ms` for as long as
  // messages are dispatched, until StopTicking. One ticker per form.
  void StartTicking(UINT interval_ms, std::function<void()> tick);
  void StopTicking();

 protected:
  virtual void FormShow() {}

  // Adds a control; the form owns it and keeps the creation order.
  template <typename C>
  C* Add(const Bounds& design) {
    auto control = std::make_unique<C>(*this, design);
    C* raw = control.get();
    controls_.push_back(std::move(control));
    return raw;
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  // Composes `area` (client coordinates) of the window in memory and copies it to `dc`.
  void PaintTo(HDC dc, const RECT& area);

  Application& application_;
  int dpi_ = 96;
  COLORREF color_;
  Position position_;
  platform::ScopedGdiObject font_;
  platform::ScopedIcon icon_big_;
  platform::ScopedIcon icon_small_;
  platform::ScopedWindow window_;
  std::vector<std::unique_ptr<Control>> controls_;
  bool shutdown_blocked_ = false;
  std::function<void()> tick_;
};

}  // namespace ui
