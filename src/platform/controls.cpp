/*
 * Measures, places and draws the controls of a form. Graphic controls only record new state and
 * invalidate their rectangle; the drawing happens later, when the form's paint pass calls Paint
 * with its buffer. Label derives its bounds from its text, and Gauge derives its fill from its
 * width and range. Memo keeps a real EDIT window in step with the rectangle and visibility held by
 * Control.
 */
#include "platform/controls.h"

#include <cstring>
#include <cwchar>

#include "platform/form.h"
#include "platform/text.h"

namespace ui {
namespace {

HMODULE g_resource_module = nullptr;

// Shared by measuring and painting, so that the text fits the box computed for it. DT_NOPREFIX
// shows an ampersand as it is instead of underlining the next letter.
constexpr UINT kLabelFormat = DT_SINGLELINE | DT_NOPREFIX | DT_LEFT | DT_TOP;

}  // namespace

HMODULE ResourceModule() { return g_resource_module ? g_resource_module : ::GetModuleHandleW(nullptr); }
void SetResourceModule(HMODULE module) { g_resource_module = module; }

// For a name that is already registered, the first procedure and cursor stay in force; the ones
// passed later are ignored.
void EnsureWindowClass(const wchar_t* name, WNDPROC procedure, HCURSOR cursor) {
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.hCursor = cursor;
  window_class.lpszClassName = name;
  ::RegisterClassExW(&window_class);  // fails harmlessly when already registered
}

// A design height of 16 at 144 DPI becomes an lfHeight of -24.
platform::ScopedGdiObject CreateDesignFont(const FontDesign& design, int dpi) {
  LOGFONTW font = {};
  // Negative: the character height, without the internal leading.
  font.lfHeight = -::MulDiv(design.height, dpi, 96);
  font.lfWeight = design.bold ? FW_BOLD : FW_NORMAL;
  font.lfCharSet = DEFAULT_CHARSET;
  font.lfOutPrecision = OUT_DEFAULT_PRECIS;
  font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
  font.lfQuality = DEFAULT_QUALITY;
  font.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
  // Copies at most 31 characters; the zeroed structure supplies the terminator when a longer name
  // is cut.
  wcsncpy(font.lfFaceName, platform::Utf8ToWide(design.face).c_str(), LF_FACESIZE - 1);
  return platform::ScopedGdiObject(::CreateFontIndirectW(&font));
}

// Control

Control::Control(Form& form, const Bounds& design)
    : form_(form),
      rect_{form.Scale(design.left), form.Scale(design.top), form.Scale(design.left + design.width),
            form.Scale(design.top + design.height)} {}

void Control::SetBounds(int left, int top, int width, int height) {
  const RECT rect{left, top, left + width, top + height};
  if (::EqualRect(&rect, &rect_)) return;
  // Both the old and the new rectangle are marked: the first to uncover what lay beneath, the
  // second to draw the control in its new place.
  Invalidate();
  rect_ = rect;
  Invalidate();
}

void Control::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  // Goes to the form directly, because Control::Invalidate does nothing for a hidden control and
  // hiding one must also repaint its area.
  form_.Invalidate(rect_);
}

void Control::Invalidate() {
  if (visible_) form_.Invalidate(rect_);
}

// Image

bool Image::LoadFromResource(int id) {
  const HMODULE module = ResourceModule();
  HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(2));  // RT_BITMAP
  HGLOBAL loaded = resource ? ::LoadResource(module, resource) : nullptr;
  const auto* data = static_cast<const unsigned char*>(loaded ? ::LockResource(loaded) : nullptr);
  const DWORD size = resource ? ::SizeofResource(module, resource) : 0;
  if (!data || size < sizeof(BITMAPINFOHEADER)) return false;

  BITMAPINFOHEADER header;
  memcpy(&header, data, sizeof(header));
  const LONG width = header.biWidth, height = header.biHeight;
  // A positive height means bottom-up rows. The limit of 4096 keeps the byte count below within a
  // DWORD: at most 4096 * 4096 * 4 = 67,108,864.
  if (header.biSize < sizeof(header) || header.biBitCount != 32 || header.biCompression != BI_RGB || width <= 0 ||
      height <= 0 || width > 4096 || height > 4096)
    return false;
  // Rows of 32-bit pixels need no padding, so a 301 x 301 picture takes 362,404 bytes.
  const DWORD bytes = static_cast<DWORD>(width) * static_cast<DWORD>(height) * 4;
  if (size < header.biSize + bytes) return false;
  const unsigned char* source = data + header.biSize;

  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as stored
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  platform::ScopedGdiObject bitmap(::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap || !bits) return false;

  // Stored with straight alpha; AlphaBlend wants the colours premultiplied.
  auto* target = static_cast<unsigned char*>(bits);
  for (DWORD i = 0; i < bytes; i += 4) {
    const unsigned alpha = source[i + 3];
    // Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives 25,727 / 255 = 100.
    // Alpha 255 leaves a colour unchanged and alpha 0 turns it to 0.
    for (int c = 0; c < 3; ++c) target[i + c] = static_cast<unsigned char>((source[i + c] * alpha + 127) / 255);
    target[i + 3] = static_cast<unsigned char>(alpha);
  }
  ::GdiFlush();
  // Members change only after every check has passed, so a failed load keeps the picture that was
  // there before.
  bitmap_ = std::move(bitmap);
  picture_width_ = width;
  picture_height_ = height;
  Invalidate();
  return true;
}

void Image::Paint(HDC dc) {
  if (!bitmap_) return;
  platform::ScopedMemoryDC source(::CreateCompatibleDC(dc));
  if (!source) return;
  platform::ScopedSelectObject select(source.get(), bitmap_.get());
  // The constant alpha of 255 adds no fading of its own; only the alpha of each pixel counts.
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  // Fills the control's box: the picture grows with it at higher DPI.
  // gdi32's own entry, not msimg32's AlphaBlend: msimg32 is not a known DLL, so
  // importing it would let a planted copy next to the exe be loaded first.
  ::GdiAlphaBlend(dc, Left(), Top(), Width(), Height(), source.get(), 0, 0, picture_width_, picture_height_, blend);
}

// Label

void Label::SetFont(const FontDesign& design, COLORREF color) {
  font_ = CreateDesignFont(design, form_.Dpi());
  color_ = color;
  AutoSize();
}

void Label::SetCaption(const std::string& utf8) {
  caption_ = utf8;
  AutoSize();
  // Needed even after AutoSize: when the new text measures the same as the old, SetBounds returns
  // without repainting.
  Invalidate();
}

void Label::AutoSize() {
  const std::wstring text = platform::Utf8ToWide(caption_);
  // The text is measured on the screen's DC, as captions and fonts are set outside of painting,
  // when no paint DC is at hand.
  platform::ScopedGetDC screen(nullptr);
  platform::ScopedSelectObject select(screen.get(), font_ ? font_.get() : form_.Font());
  RECT rect = {0, 0, 0, 0};
  ::DrawTextW(screen.get(), text.c_str(), static_cast<int>(text.size()), &rect, kLabelFormat | DT_CALCRECT);
  // Grows and shrinks to the right, the left edge stays.
  SetBounds(Left(), Top(), rect.right - rect.left, rect.bottom - rect.top);
}

void Label::Paint(HDC dc) {
  const std::wstring text = platform::Utf8ToWide(caption_);
  platform::ScopedSelectObject select(dc, font_ ? font_.get() : form_.Font());
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, color_);
  RECT rect = BoundsRect();
  ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect, kLabelFormat);
}

// Gauge

void Gauge::SetColors(COLORREF fill, COLORREF background) {
  fill_ = fill;
  background_ = background;
  Invalidate();
}

// Compares the fill in pixels before and after. In a gauge 200 pixels wide with a range of 0 to
// 1000, going from 500 to 501 leaves the fill at 100, so nothing is repainted, though the new
// values are stored.
bool Gauge::SetProgress(int progress, int min_value, int max_value) {
  const int before = FillWidth();
  progress_ = progress;
  min_ = min_value;
  max_ = max_value;
  if (FillWidth() == before) return false;
  Invalidate();
  return true;
}

int Gauge::FillWidth() const {
  // An empty or reversed range shows no fill and keeps a zero divisor away from MulDiv.
  if (max_ <= min_) return 0;
  // Progress outside the range is clamped to its ends. With a range of 10 to 30, progress 15 is 5
  // of 20, which fills 50 of 200 pixels.
  const int done = progress_ < min_ ? 0 : progress_ > max_ ? max_ - min_ : progress_ - min_;
  return ::MulDiv(Width(), done, max_ - min_);
}

void Gauge::Paint(HDC dc) {
  platform::ScopedGdiObject background(::CreateSolidBrush(background_));
  platform::ScopedGdiObject fill(::CreateSolidBrush(fill_));
  const RECT all = BoundsRect();
  ::FillRect(dc, &all, static_cast<HBRUSH>(background.get()));
  const RECT done{all.left, all.top, all.left + FillWidth(), all.bottom};
  ::FillRect(dc, &done, static_cast<HBRUSH>(fill.get()));
}

// Memo

Memo::Memo(Form& form, const Bounds& design) : Control(form, design) {
  const DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_AUTOVSCROLL |
                      ES_AUTOHSCROLL | ES_WANTRETURN;
  // The form's window must exist by now, as it becomes the parent. The position comes from the
  // base class, already scaled to the DPI.
  window_.reset(::CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", style, Left(), Top(), Width(), Height(),
                                  form.Handle(), nullptr, ::GetModuleHandleW(nullptr), nullptr));
  // The edit control uses the form's font without owning it, so the window must go before the font
  // does; Form's destructor clears its controls first.
  if (window_) ::SendMessageW(Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(form.Font()), FALSE);
}

void Memo::SetBounds(int left, int top, int width, int height) {
  Control::SetBounds(left, top, width, height);
  // Runs even when the base class found the rectangle unchanged and returned early.
  if (window_) ::MoveWindow(Handle(), left, top, width, height, TRUE);
}

void Memo::SetVisible(bool visible) {
  Control::SetVisible(visible);
  if (window_) ::ShowWindow(Handle(), visible ? SW_SHOW : SW_HIDE);
}

}  // namespace ui
