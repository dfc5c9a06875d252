#include "platform/form.h"

#include <utility>

#include "platform/text.h"

namespace ui {
namespace {

constexpr wchar_t kFormClass[] = L"ObupdateForm";
constexpr UINT_PTR kTickTimer = 1;

// The process is system-DPI-aware (manifest), so this is the DPI windows are laid out in.
int SystemDpi() {
  platform::ScopedGetDC screen(nullptr);
  const int dpi = screen.get() ? ::GetDeviceCaps(screen.get(), LOGPIXELSY) : 96;
  return dpi > 0 ? dpi : 96;
}

platform::ScopedIcon LoadIconSized(const char* name, int size) {
  return platform::ScopedIcon(
      static_cast<HICON>(::LoadImageW(ResourceModule(), platform::Utf8ToWide(name).c_str(), IMAGE_ICON, size, size,
                                      LR_DEFAULTCOLOR)));
}

}  // namespace

Form::Form(Application& application, const FormDesign& design)
    : application_(application),
      dpi_(SystemDpi()),
      color_(design.color),
      position_(design.position),
      font_(CreateDesignFont(design.font, dpi_)) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  EnsureWindowClass(kFormClass, WindowProc, ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)));  // IDC_ARROW

  // Borderless: the window and client rectangles are the same.
  const int width = Scale(design.client_width);
  const int height = Scale(design.client_height);
  // Unowned with WS_EX_APPWINDOW, so the form has its own taskbar button.
  ::CreateWindowExW(WS_EX_APPWINDOW, kFormClass, platform::Utf8ToWide(design.caption).c_str(),
                    WS_POPUP | WS_CLIPCHILDREN, design.left, design.top, width, height, nullptr, nullptr, instance,
                    this);

  if (design.icon && window_) {
    icon_big_ = LoadIconSized(design.icon, ::GetSystemMetrics(SM_CXICON));
    icon_small_ = LoadIconSized(design.icon, ::GetSystemMetrics(SM_CXSMICON));
    ::SendMessageW(Handle(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_big_.get()));
    ::SendMessageW(Handle(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_small_.get()));
  }
}

Form::~Form() {
  StopTicking();
  // Child windows go before the form's window, the window before its icons and font.
  controls_.clear();
  window_.reset();
  application_.FormDestroyed(this);
}

void Form::Show() {
  if (!window_ || ::IsWindowVisible(Handle())) return;
  FormShow();
  if (position_ == Position::ScreenCenter) {
    const int left = (::GetSystemMetrics(SM_CXSCREEN) - Width()) / 2;
    const int top = (::GetSystemMetrics(SM_CYSCREEN) - Height()) / 2;
    ::SetWindowPos(Handle(), nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ::ShowWindow(Handle(), SW_SHOWNORMAL);
  // The sequence pumps messages only now and then: paint right away.
  ::UpdateWindow(Handle());
  application_.ThrowKeptError();
}

int Form::Width() const {
  RECT rect = {};
  ::GetWindowRect(Handle(), &rect);
  return rect.right - rect.left;
}

int Form::Height() const {
  RECT rect = {};
  ::GetWindowRect(Handle(), &rect);
  return rect.bottom - rect.top;
}

void Form::Invalidate(const RECT& rect) {
  if (window_) ::InvalidateRect(Handle(), &rect, FALSE);
}

void Form::BlockShutdown(const std::wstring& reason) {
  shutdown_blocked_ = true;
  if (window_) ::ShutdownBlockReasonCreate(Handle(), reason.c_str());
}

void Form::AllowShutdown() {
  if (!shutdown_blocked_) return;
  shutdown_blocked_ = false;
  if (window_) ::ShutdownBlockReasonDestroy(Handle());
}

void Form::StartTicking(UINT interval_ms, std::function<void()> tick) {
  tick_ = std::move(tick);
  if (window_) ::SetTimer(Handle(), kTickTimer, interval_ms, nullptr);
}

void Form::StopTicking() {
  if (!tick_) return;
  if (window_) ::KillTimer(Handle(), kTickTimer);
  tick_ = nullptr;
}

LRESULT CALLBACK Form::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<Form*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    form->window_.reset(window);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<Form*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!form) return ::DefWindowProcW(window, message, wparam, lparam);
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    form->window_.release();
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  try {
    return form->HandleMessage(message, wparam, lparam);
  } catch (...) {
    // Never unwound through the system's frames, which the i686 build's
    // DWARF unwinder can't pass: the application throws it again once the
    // call that brought this message is back in our code.
    form->application_.KeepError(std::current_exception());
    return 0;
  }
}

LRESULT Form::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT covers every pixel
    case WM_PAINT: {
      platform::ScopedPaint paint(Handle());
      PaintTo(paint.get(), paint.rect());
      return 0;
    }
    case WM_PRINTCLIENT: {
      RECT client = {};
      ::GetClientRect(Handle(), &client);
      PaintTo(reinterpret_cast<HDC>(wparam), client);
      return 0;
    }
    case WM_TIMER:
      if (wparam == kTickTimer && tick_) tick_();
      return 0;
    case WM_CLOSE:
      return 0;  // the update sequence alone ends the splash (no Alt+F4 mid-update)
    case WM_QUERYENDSESSION:
      return shutdown_blocked_ ? FALSE : TRUE;
  }
  return ::DefWindowProcW(Handle(), message, wparam, lparam);
}

void Form::PaintTo(HDC dc, const RECT& area) {
  const int width = area.right - area.left, height = area.bottom - area.top;
  if (width <= 0 || height <= 0) return;
  // Compose in memory and copy once: nothing is seen half drawn. Only the
  // area asked for: a moving gauge repaints a strip, not the picture.
  platform::ScopedMemoryDC buffer(::CreateCompatibleDC(dc));
  platform::ScopedGdiObject bitmap(::CreateCompatibleBitmap(dc, width, height));
  if (!buffer || !bitmap) return;
  platform::ScopedSelectObject select_bitmap(buffer.get(), bitmap.get());
  ::SetViewportOrgEx(buffer.get(), -area.left, -area.top, nullptr);  // client coordinates from here
  platform::ScopedGdiObject brush(::CreateSolidBrush(color_));
  ::FillRect(buffer.get(), &area, static_cast<HBRUSH>(brush.get()));
  for (const auto& control : controls_) {
    RECT overlap;
    if (control->Visible() && ::IntersectRect(&overlap, &control->BoundsRect(), &area)) control->Paint(buffer.get());
  }
  ::BitBlt(dc, area.left, area.top, width, height, buffer.get(), area.left, area.top, SRCCOPY);
}

}  // namespace ui
