// The splash window as Wine shows it: the real window, its pixels read back
// from the screen, and the resources the shipped exe carries.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture.h"
#include "platform/text.h"
#include "program/mainform.h"
#include "resource_ids.h"
#include "testsupport.h"

namespace {

using testsupport::Bitmap;
using testsupport::Rgb;

constexpr int kWidth = 808, kHeight = 480;
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlack{0, 0, 0};
const RECT kPictureBox{254, 90, 254 + 301, 90 + 301};

bool Inside(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// obupdate.exe, loaded for its resources only: the form reads the shipped
// picture and icon from it.
HMODULE ShippedResources() {
  static HMODULE module = ::LoadLibraryExA(testsupport::ObupdatePath().c_str(), nullptr,
                                           LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  return module;
}

// Bytes of one resource of the shipped exe.
std::string ResourceBytes(const char* name, const char* type) {
  HRSRC resource = ::FindResourceA(ShippedResources(), name, type);
  HGLOBAL loaded = resource ? ::LoadResource(ShippedResources(), resource) : nullptr;
  const char* data = loaded ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
  return data ? std::string(data, ::SizeofResource(ShippedResources(), resource)) : std::string();
}

// Where the non-black pixels of `area` lie (empty when there are none).
RECT InkBox(const Bitmap& shot, const RECT& area) {
  RECT box{shot.width, shot.height, -1, -1};
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) {
      if (shot.At(x, y).IsBlack()) continue;
      box = {std::min<LONG>(box.left, x), std::min<LONG>(box.top, y), std::max<LONG>(box.right, x + 1),
             std::max<LONG>(box.bottom, y + 1)};
    }
  }
  return box;
}

// Text size with the labels' font at 96 DPI.
SIZE LabelTextSize(const std::string& utf8) {
  platform::ScopedGdiObject font = ui::CreateDesignFont({"Arial", 13, true}, 96);
  platform::ScopedGetDC screen(nullptr);
  platform::ScopedSelectObject select(screen.get(), font.get());
  const std::wstring text = platform::Utf8ToWide(utf8);
  RECT rect = {0, 0, 0, 0};
  ::DrawTextW(screen.get(), text.c_str(), static_cast<int>(text.size()), &rect,
              DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  return {rect.right, rect.bottom};
}

// Where FormShow puts the labels, from the size of their text.
RECT InfoBox() {
  const SIZE size = LabelTextSize("Installing updates...");
  const int left = mainform::CentredStart(kWidth, size.cx);
  return {left, 380, left + size.cx, 380 + size.cy};
}
RECT CopyrightBox() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  const SIZE size = LabelTextSize(mainform::CopyrightText(now.wYear));
  const int left = mainform::CentredStart(kWidth, size.cx);
  const int top = mainform::CopyrightTop(kHeight, size.cy, 35);
  return {left, top, left + size.cx, top + size.cy};
}

// One splash window for the suite, shown the way the update sequence shows it.
class SplashWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(nullptr, ShippedResources()) << testsupport::ObupdatePath();
    ui::SetResourceModule(ShippedResources());
    app_ = new ui::Application;
    app_->Initialize();
    app_->SetTitle("Orbelin");
    form_ = app_->CreateForm<mainform::TfrmMain>().release();
    form_->Show();
    shot_ = new Bitmap(testsupport::CaptureWhenSettled(form_->Handle(), [] { app_->ProcessMessages(); }));
    // Left for a person to look at when a pixel test fails.
    testsupport::MakeDirs("C:\\obtests");
    testsupport::SavePng(*shot_, "C:\\obtests\\splash_tests.png");
  }
  static void TearDownTestSuite() {
    delete shot_;
    delete form_;
    delete app_;
    ui::SetResourceModule(nullptr);
  }

  static ui::Application* app_;
  static mainform::TfrmMain* form_;
  static Bitmap* shot_;
};
ui::Application* SplashWindow::app_ = nullptr;
mainform::TfrmMain* SplashWindow::form_ = nullptr;
Bitmap* SplashWindow::shot_ = nullptr;

TEST_F(SplashWindow, IsABorderlessCentredWindowCalledOrbelin) {
  const HWND window = form_->Handle();
  ASSERT_TRUE(::IsWindowVisible(window));
  const LONG style = ::GetWindowLongA(window, GWL_STYLE);
  const LONG ex_style = ::GetWindowLongA(window, GWL_EXSTYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_EQ(0, style & (WS_CAPTION | WS_BORDER | WS_DLGFRAME | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX |
                        WS_MAXIMIZEBOX));
  EXPECT_EQ(0, ex_style & (WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE | WS_EX_STATICEDGE));
  // Its own taskbar button, showing the caption.
  EXPECT_EQ(0, ex_style & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(::GetWindow(window, GW_OWNER) == nullptr || (ex_style & WS_EX_APPWINDOW));
  char caption[64] = {};
  ::GetWindowTextA(window, caption, sizeof(caption));
  EXPECT_STREQ("Orbelin", caption);
  EXPECT_NE(nullptr, reinterpret_cast<HICON>(::SendMessageA(window, WM_GETICON, ICON_BIG, 0)));
  EXPECT_NE(nullptr, reinterpret_cast<HICON>(::SendMessageA(window, WM_GETICON, ICON_SMALL, 0)));

  RECT client = {}, frame = {};
  ::GetClientRect(window, &client);
  ::GetWindowRect(window, &frame);
  EXPECT_EQ(kWidth, client.right);
  EXPECT_EQ(kHeight, client.bottom);
  EXPECT_EQ(kWidth, form_->Width());
  EXPECT_EQ(kHeight, form_->Height());
  EXPECT_EQ((::GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2, frame.left);
  EXPECT_EQ((::GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2, frame.top);
}

TEST_F(SplashWindow, MemoExistsHiddenWithBothScrollBarsAndNoWordWrap) {
  std::vector<HWND> children;
  ::EnumChildWindows(
      form_->Handle(),
      [](HWND child, LPARAM list) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  ASSERT_EQ(1u, children.size());  // the graphic controls have no window
  char class_name[32] = {};
  ::GetClassNameA(children[0], class_name, sizeof(class_name));
  EXPECT_STREQ("Edit", class_name);
  EXPECT_FALSE(::IsWindowVisible(children[0]));
  const LONG style = ::GetWindowLongA(children[0], GWL_STYLE);
  const LONG wanted = ES_MULTILINE | WS_VSCROLL | WS_HSCROLL | ES_AUTOHSCROLL;
  EXPECT_EQ(wanted, style & wanted);
  RECT rect = {};
  ::GetWindowRect(children[0], &rect);
  ::MapWindowPoints(nullptr, form_->Handle(), reinterpret_cast<POINT*>(&rect), 2);
  EXPECT_EQ(448, rect.left);
  EXPECT_EQ(22, rect.top);
  EXPECT_EQ(125, rect.right - rect.left);
  EXPECT_EQ(99, rect.bottom - rect.top);
}

TEST_F(SplashWindow, BlackExceptPictureLabelsAndTwoRedLines) {
  const Bitmap& shot = *shot_;
  const RECT info = InfoBox(), copyright = CopyrightBox();
  ASSERT_EQ(kWidth, shot.width);
  ASSERT_EQ(kHeight, shot.height);
  int stray = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (y >= 412 && y < 416) {
        // Upper line full, lower line 80 %: 25..774 and 25..624.
        const bool red = x >= 25 && x < (y < 414 ? 775 : 625);
        ASSERT_EQ(red ? kRed : kBlack, shot.At(x, y)) << "at " << x << "," << y;
        continue;
      }
      if (Inside(kPictureBox, x, y) || Inside(info, x, y) || Inside(copyright, x, y)) continue;
      if (!shot.At(x, y).IsBlack() && stray++ < 5) ADD_FAILURE() << "not black at " << x << "," << y;
    }
  }
}

TEST_F(SplashWindow, PictureIsBlendedOverBlackAtItsCentredPlace) {
  const std::string dib = ResourceBytes(MAKEINTRESOURCEA(IDB_SPLASH), MAKEINTRESOURCEA(2));  // RT_BITMAP
  ASSERT_EQ(sizeof(BITMAPINFOHEADER) + 301u * 301u * 4u, dib.size());
  const auto* pixels = reinterpret_cast<const unsigned char*>(dib.data()) + sizeof(BITMAPINFOHEADER);
  const RECT info = InfoBox();  // lies above the picture's lowest rows
  int mismatches = 0, lit = 0;
  for (int y = 0; y < 301; ++y) {
    for (int x = 0; x < 301; ++x) {
      if (Inside(info, kPictureBox.left + x, kPictureBox.top + y)) continue;
      const unsigned char* p = pixels + ((300 - y) * 301 + x) * 4;  // rows stored bottom-up
      // Straight alpha over black: colour times alpha.
      const Rgb want{static_cast<uint8_t>(p[2] * p[3] / 255), static_cast<uint8_t>(p[1] * p[3] / 255),
                     static_cast<uint8_t>(p[0] * p[3] / 255)};
      const Rgb got = shot_->At(kPictureBox.left + x, kPictureBox.top + y);
      lit += !got.IsBlack();
      if (std::abs(want.r - got.r) > 2 || std::abs(want.g - got.g) > 2 || std::abs(want.b - got.b) > 2) {
        if (mismatches++ < 5)
          ADD_FAILURE() << "picture pixel " << x << "," << y << ": want " << int(want.r) << "," << int(want.g)
                        << "," << int(want.b) << " got " << int(got.r) << "," << int(got.g) << "," << int(got.b);
      }
    }
  }
  EXPECT_EQ(0, mismatches);
  EXPECT_GT(lit, 301 * 301 / 4);
}

TEST_F(SplashWindow, LabelsAreGrayTextCentredInTheirBoxes) {
  const Bitmap& shot = *shot_;
  struct Case {
    const char* name;
    RECT box;
  } cases[] = {{"lblInfo", InfoBox()}, {"lblCopyright", CopyrightBox()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ink spans the box from edge to edge, give or take the glyphs' side bearings.
    const RECT ink = InkBox(shot, c.box);
    ASSERT_LT(ink.left, ink.right) << "no text";
    EXPECT_LE(ink.left, c.box.left + 2);
    EXPECT_GE(ink.right, c.box.right - 3);
    EXPECT_GT(ink.bottom - ink.top, (c.box.bottom - c.box.top) / 2);
    bool full_colour = false;
    for (int y = c.box.top; y < c.box.bottom; ++y) {
      for (int x = c.box.left; x < c.box.right; ++x) {
        const Rgb p = shot.At(x, y);
        ASSERT_LE(std::max({p.r, p.g, p.b}), 95) << "at " << x << "," << y;
        ASSERT_LE(std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}), 8) << "not gray at " << x << "," << y;
        full_colour |= p == Rgb{95, 95, 95};
      }
    }
    EXPECT_TRUE(full_colour);
  }
}

int LowerLineEnd(const Bitmap& shot, int y) { return testsupport::RunEnd(shot, y, 25, kRed); }

// The install moves the lower line; everything else stays as shown, and only
// the gauge's own rectangle is repainted for it.
TEST(SplashProgress, TheLowerLineFollowsTheInstallAndNothingElseMoves) {
  ASSERT_NE(nullptr, ShippedResources());
  ui::SetResourceModule(ShippedResources());
  ui::Application app;
  app.Initialize();
  auto form = app.CreateForm<mainform::TfrmMain>();
  form->Show();
  const auto pump = [&] { app.ProcessMessages(); };
  const Bitmap before = testsupport::CaptureWhenSettled(form->Handle(), pump);
  ASSERT_EQ(624, LowerLineEnd(before, 414));

  update::InstallProgress progress;
  mainform::InstallProgressView view(*form, progress);
  progress.Plan(4, 0);
  progress.EntryPlaced();
  progress.EntryPlaced();
  app.WaitPumping(nullptr, 300);  // a few looks
  const Bitmap half = testsupport::CaptureWhenSettled(form->Handle(), pump);
  progress.EntryPlaced();
  progress.EntryPlaced();
  progress.Committed();
  const int repaints = view.Finish();
  RECT update = {};
  ASSERT_TRUE(::GetUpdateRect(form->Handle(), &update, FALSE)) << "the commit's full bar waits for a paint";
  EXPECT_EQ(25, update.left);
  EXPECT_EQ(414, update.top);
  EXPECT_EQ(775, update.right);
  EXPECT_EQ(416, update.bottom);
  const Bitmap full = testsupport::CaptureWhenSettled(form->Handle(), pump);
  EXPECT_EQ(2, repaints) << "one for half the work, one for the commit";
  EXPECT_EQ(0, view.Finish() - repaints) << "no more looks";

  // 80 % + 20 % of half the work, to the pixel below 99.9 %; then all 750.
  const int half_end = 25 + ::MulDiv(750, 8995, 10000) - 1;
  for (int y : {414, 415}) {
    EXPECT_EQ(half_end, LowerLineEnd(half, y)) << y;
    EXPECT_EQ(774, LowerLineEnd(full, y)) << y;
  }
  int differing = 0;
  for (const Bitmap* shot : {&half, &full}) {
    ASSERT_EQ(before.width, shot->width);
    for (int y = 0; y < kHeight; ++y) {
      if (y == 414 || y == 415) continue;
      for (int x = 0; x < kWidth; ++x) differing += !(before.At(x, y) == shot->At(x, y));
    }
  }
  EXPECT_EQ(0, differing);

  // The same position again asks for no paint at all.
  EXPECT_FALSE(form->ShowInstallProgress(mainform::kGaugeFull));
  EXPECT_FALSE(::GetUpdateRect(form->Handle(), nullptr, FALSE));

  // Repainting a part (across the picture, the status text and the lines)
  // draws there what the whole window shows.
  const RECT part{200, 300, 500, 440};
  ::InvalidateRect(form->Handle(), &part, FALSE);
  const Bitmap repainted = testsupport::CaptureWhenSettled(form->Handle(), pump);
  EXPECT_TRUE(repainted.rgba == full.rgba);
  form.reset();
  ui::SetResourceModule(nullptr);
}

// The labels' size depends on the font: Arial, or a face with its metrics.
TEST(SplashFont, LabelFontHasArialMetrics) {
  platform::ScopedGdiObject font = ui::CreateDesignFont({"Arial", 13, true}, 96);
  platform::ScopedGetDC screen(nullptr);
  platform::ScopedSelectObject select(screen.get(), font.get());
  wchar_t face[LF_FACESIZE] = {};
  ::GetTextFaceW(screen.get(), LF_FACESIZE, face);
  EXPECT_TRUE(std::wstring(face) == L"Arial" || std::wstring(face) == L"Liberation Sans")
      << platform::WideToUtf8(face);
  // lblInfo is sized to its text: 124 x 16 with Windows' Arial. Wine's
  // Liberation Sans has the same advances but rounds them to 123 x 15.
  const SIZE info = LabelTextSize("Installing updates...");
  EXPECT_NEAR(124, info.cx, 1);
  EXPECT_NEAR(16, info.cy, 1);
}

TEST(SplashResources, IconHasTwelve32BitImages) {
  const std::string group = ResourceBytes(MAINICON_NAME, MAKEINTRESOURCEA(14));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(group.data());
  const int count = bytes[4] | bytes[5] << 8;
  ASSERT_EQ(12, count);
  ASSERT_EQ(6u + 14u * count, group.size());
  const int sizes[] = {8, 8, 8, 12, 16, 16, 16, 24, 24, 24, 32, 128};
  for (int i = 0; i < count; ++i) {
    const unsigned char* entry = bytes + 6 + 14 * i;  // GRPICONDIRENTRY
    const int bit_count = entry[6] | entry[7] << 8;
    const int id = entry[12] | entry[13] << 8;
    EXPECT_EQ(sizes[i], entry[0]) << i;
    EXPECT_EQ(sizes[i], entry[1]) << i;
    EXPECT_EQ(32, bit_count) << i;
    const std::string image = ResourceBytes(MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(3));  // RT_ICON
    ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER)) << i;
    BITMAPINFOHEADER header;
    memcpy(&header, image.data(), sizeof(header));
    EXPECT_EQ(sizes[i], header.biWidth) << i;
    EXPECT_EQ(32, header.biBitCount) << i;
  }
}

TEST(SplashResources, PictureIsA32BitStraightAlphaDib) {
  const std::string dib = ResourceBytes(MAKEINTRESOURCEA(IDB_SPLASH), MAKEINTRESOURCEA(2));  // RT_BITMAP
  ASSERT_GE(dib.size(), sizeof(BITMAPINFOHEADER));
  BITMAPINFOHEADER header;
  memcpy(&header, dib.data(), sizeof(header));
  EXPECT_EQ(301, header.biWidth);
  EXPECT_EQ(301, header.biHeight);  // positive: bottom-up
  EXPECT_EQ(32, header.biBitCount);
  EXPECT_EQ(static_cast<DWORD>(BI_RGB), header.biCompression);
  ASSERT_EQ(header.biSize + 301u * 301u * 4u, dib.size());
  const auto* pixels = reinterpret_cast<const unsigned char*>(dib.data()) + header.biSize;
  int transparent = 0, straight = 0;
  for (int i = 0; i < 301 * 301; ++i) {
    const unsigned char* p = pixels + i * 4;
    if (p[3] == 0) ++transparent;
    // Premultiplied colours never exceed their alpha.
    if (std::max({p[0], p[1], p[2]}) > p[3]) ++straight;
  }
  const double share = transparent / (301.0 * 301.0);
  EXPECT_GT(share, 0.6);
  EXPECT_LT(share, 0.73);
  EXPECT_GT(straight, 100);
}

TEST(SplashApplication, FirstFormIsMainAndRunReturnsOnceItIsGone) {
  ui::Application app;
  app.Run();  // no main form yet: returns at once
  app.Initialize();
  // COM is left to the threads that use it (the shell work runs on a thread of its own).
  EXPECT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  ::CoUninitialize();
  app.SetTitle("Orbelin");
  ASSERT_NE(nullptr, app.Handle());
  EXPECT_FALSE(::IsWindowVisible(app.Handle()));
  char title[32] = {};
  ::GetWindowTextA(app.Handle(), title, sizeof(title));
  EXPECT_STREQ("Orbelin", title);

  auto first = app.CreateForm<mainform::TfrmMain>();
  auto second = app.CreateForm<mainform::TfrmMain>();
  EXPECT_EQ(first.get(), app.MainForm());
  second.reset();
  EXPECT_EQ(first.get(), app.MainForm());
  first->Show();
  app.ProcessMessages();
  first.reset();
  EXPECT_EQ(nullptr, app.MainForm());
  const DWORD start = ::GetTickCount();
  app.Run();
  EXPECT_LT(::GetTickCount() - start, 500u);
}

// A control whose painting fails, as an allocation while painting could.
class FailingControl : public ui::Control {
 public:
  using Control::Control;
  void Paint(HDC) override { throw std::runtime_error("paint failed"); }
};

class FailingForm : public ui::Form {
 public:
  explicit FailingForm(ui::Application& app) : ui::Form(app, Design()) { Add<FailingControl>({0, 0, 20, 20}); }

 private:
  static ui::FormDesign Design() {
    ui::FormDesign design;
    design.caption = "Failing";
    design.client_width = 40;
    design.client_height = 40;
    return design;
  }
};

// An error inside the window procedure never unwinds through the system's
// frames (the i686 build's unwinder can't pass them): it comes out of the
// call of ours that led to it, as any other error of the sequence does.
TEST(SplashApplication, ErrorWhilePaintingComesOutOfTheCallThatPainted) {
  ui::Application app;
  app.Initialize();
  auto form = app.CreateForm<FailingForm>();
  EXPECT_THROW(form->Show(), std::runtime_error) << "painted at once when shown";

  for (const auto& pump : std::vector<std::function<void(ui::Application&)>>{
           [](ui::Application& a) { a.ProcessMessages(); },
           [&](ui::Application& a) { a.WaitPumping(::GetCurrentProcess(), 2000); },
       }) {
    ::InvalidateRect(form->Handle(), nullptr, FALSE);
    try {
      pump(app);
      ADD_FAILURE() << "the paint error was lost";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ("paint failed", error.what());
    }
    EXPECT_NO_THROW(app.ProcessMessages()) << "thrown once";
  }
  EXPECT_TRUE(::IsWindow(form->Handle()));

  // The message loop: a paint error ends it like the form's end would.
  ::InvalidateRect(form->Handle(), nullptr, FALSE);
  EXPECT_THROW(app.Run(), std::runtime_error);
}

// A process reads the system DPI when it starts: the splash is shown at
// 144 DPI by splashshot.exe in a child process and read back from its PNG.
TEST(SplashDpi, LayoutAndFontsScaleWithTheSystemDpi) {
  const int dpi = 144;
  const auto scale = [&](int design) { return ::MulDiv(design, dpi, 96); };
  testsupport::TempDir dir;
  const std::string png = dir / "splash144.png";
  {
    testsupport::ScopedRegOverride log_pixels("Control Panel\\Desktop", "LogPixels");
    testsupport::SetRegDword("Control Panel\\Desktop", "LogPixels", dpi);
    testsupport::Process shot = testsupport::StartProcess(testsupport::ExeDir() + "splashshot.exe", "\"" + png + "\"");
    ASSERT_EQ(0u, testsupport::WaitForExit(shot.handle.get(), 60000));
  }
  const Bitmap shot = testsupport::LoadPng(png);
  ASSERT_EQ(scale(kWidth), shot.width);
  ASSERT_EQ(scale(kHeight), shot.height);

  // The two red lines, scaled in place, length and thickness.
  const int left = scale(25), length = scale(750);
  for (int y = scale(412); y < scale(412) + scale(2); ++y) {
    EXPECT_EQ(kRed, shot.At(left, y)) << y;
    EXPECT_EQ(kRed, shot.At(left + length - 1, y)) << y;
    EXPECT_EQ(kBlack, shot.At(left + length, y)) << y;
  }
  for (int y = scale(414); y < scale(414) + scale(2); ++y) {
    EXPECT_EQ(kRed, shot.At(left + length * 80 / 100 - 1, y)) << y;
    EXPECT_EQ(kBlack, shot.At(left + length * 80 / 100 + 1, y)) << y;
  }

  // The picture fills its scaled box, centred; nothing lies outside it above the labels.
  const int picture = scale(301);
  const RECT box{mainform::CentredStart(shot.width, picture), mainform::CentredStart(shot.height, picture), 0, 0};
  const RECT ink = InkBox(shot, {0, 0, shot.width, scale(370)});
  EXPECT_GE(ink.left, box.left);
  EXPECT_GE(ink.top, box.top);
  EXPECT_LE(ink.right, box.left + picture);
  EXPECT_LE(ink.bottom, box.top + picture);
  EXPECT_GT(ink.right - ink.left, picture / 2);

  // The status text is drawn with the larger font: its ink is about 1.5 times as tall.
  const RECT text = InkBox(shot, {0, scale(370), shot.width, scale(405)});
  EXPECT_GE(text.bottom - text.top, 16) << "12 rows at 96 DPI";
}

}  // namespace
