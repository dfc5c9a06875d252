// The controls a form holds. Graphic controls (Image, Label, Gauge) have no
// window of their own: the form paints them into its back buffer in creation
// order, so later ones lie above earlier ones. Memo is a child window.
//
// Bounds and font heights given when a control is made are design values at
// 96 DPI and are scaled to the system DPI then; later changes are in pixels.
#pragma once

#include <windows.h>

#include <string>

#include "platform/scoped.h"

namespace ui {

class Form;

// A rectangle in design units (96 DPI).
struct Bounds {
  int left, top, width, height;
};

struct FontDesign {
  std::string face;
  int height;  // character height in pixels at 96 DPI
  bool bold;
};

// A font of `design`'s face and weight, its height scaled from 96 DPI to `dpi`.
platform::ScopedGdiObject CreateDesignFont(const FontDesign& design, int dpi);

// The module whose resources forms and controls read: the exe unless set.
HMODULE ResourceModule();
void SetResourceModule(HMODULE module);

// Registers a (Unicode) window class of this module once; later calls find it registered.
void EnsureWindowClass(const wchar_t* name, WNDPROC procedure, HCURSOR cursor = nullptr);

class Control {
 public:
  Control(Form& form, const Bounds& design);
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  int Left() const { return rect_.left; }
  int Top() const { return rect_.top; }
  int Width() const { return rect_.right - rect_.left; }
  int Height() const { return rect_.bottom - rect_.top; }
  const RECT& BoundsRect() const { return rect_; }
  void SetLeft(int left) { SetBounds(left, Top(), Width(), Height()); }
  void SetTop(int top) { SetBounds(Left(), top, Width(), Height()); }
  virtual void SetBounds(int left, int top, int width, int height);

  bool Visible() const { return visible_; }
  virtual void SetVisible(bool visible);

  // Graphic controls draw themselves into the form's buffer.
  virtual void Paint(HDC) {}

 protected:
  Form& form_;
  // Repaints the control's area of the form.
  void Invalidate();

 private:
  RECT rect_;
  bool visible_ = true;
};

// A 32-bit picture with straight alpha, blended over what lies beneath.
class Image : public Control {
 public:
  using Control::Control;
  // Reads a 32 bpp BI_RGB bottom-up DIB from an RT_BITMAP resource; the
  // image stays empty when it is missing or of another format.
  bool LoadFromResource(int id);
  void Paint(HDC dc) override;

 private:
  platform::ScopedGdiObject bitmap_;  // premultiplied, as AlphaBlend wants it
  int picture_width_ = 0;
  int picture_height_ = 0;
};

// One line of text, transparent, sized to its text. Captions are UTF-8 and
// drawn through the wide calls, whatever the ANSI code page.
class Label : public Control {
 public:
  using Control::Control;
  void SetFont(const FontDesign& design, COLORREF color);
  void SetCaption(const std::string& utf8);
  void Paint(HDC dc) override;

 private:
  void AutoSize();

  std::string caption_;
  platform::ScopedGdiObject font_;
  COLORREF color_ = RGB(0, 0, 0);
};

// A borderless horizontal bar: the first (progress - min) / (max - min) of
// its width in the fill colour, the rest in the background colour.
class Gauge : public Control {
 public:
  using Control::Control;
  void SetColors(COLORREF fill, COLORREF background);
  // Repaints the gauge only when the length of its fill changes; true then.
  bool SetProgress(int progress, int min_value = 0, int max_value = 100);
  void Paint(HDC dc) override;

 private:
  int FillWidth() const;

  COLORREF fill_ = RGB(0, 0, 0);
  COLORREF background_ = RGB(255, 255, 255);
  int progress_ = 0, min_ = 0, max_ = 100;
};

// A multi-line edit with both scroll bars and no word wrap.
class Memo : public Control {
 public:
  Memo(Form& form, const Bounds& design);
  HWND Handle() const { return window_.get(); }
  void SetBounds(int left, int top, int width, int height) override;
  void SetVisible(bool visible) override;

 private:
  platform::ScopedWindow window_;
};

}  // namespace ui
