/*
 * Lays out the splash window and turns the install's counts into a bar position. The constructor
 * places the controls at design coordinates, and FormShow then centres the picture and labels from
 * their actual sizes. While an InstallProgressView follows the install, each tick reads the
 * counts, computes a position no lower than the last one and hands it to the form.
 */
#include "program/mainform.h"

#include <algorithm>

#include "resource_ids.h"

namespace mainform {
namespace {

ui::FormDesign SplashDesign() {
  ui::FormDesign design;
  design.caption = "Orbelin";
  design.client_width = 808;
  design.client_height = 480;
  design.color = RGB(0, 0, 0);
  design.font = {"MS Sans Serif", 11, false};
  design.icon = MAINICON_NAME;
  design.position = ui::Position::ScreenCenter;
  design.left = 673;
  design.top = 225;
  return design;
}

const ui::FontDesign kLabelFont{"Arial", 13, true};
const COLORREF kLabelColor = RGB(95, 95, 95);
const int kCopyrightBottomMargin = 35;
// About 30 looks a second: smooth to the eye, nothing to the install.
const UINT kProgressLookMs = 33;

}  // namespace

// A span of 301 in 808 leaves 507, so half is 253 and the start of 253.5 goes to 254; in 480 it
// leaves 179, and 89.5 goes to 90. A difference of -5 floors to -3 and ends at -2.
int CentredStart(int container, int size) {
  const int twice = container - size;  // twice the start
  // Floor division, so that negative spans round the same way.
  const int half = twice >= 0 ? twice / 2 : -((1 - twice) / 2);
  if (twice - 2 * half == 0) return half;
  return half % 2 == 0 ? half : half + 1;  // .5: to the even neighbour
}

int CopyrightTop(int form_height, int label_height, int bottom_margin) {
  return form_height - label_height - bottom_margin;
}

std::string CopyrightText(int year) {
  // The space after \xA9 also ends the escape, which would otherwise take in any hex digits
  // following it.
  return "Copyright \xC2\xA9 " + std::to_string(year) + " Brannock. All rights reserved.";
}

TfrmMain::TfrmMain(ui::Application& application) : ui::Form(application, SplashDesign()) {
  mainImage = Add<ui::Image>({148, 40, 301, 301});
  mainImage->LoadFromResource(IDB_SPLASH);

  progressbar1 = Add<ui::Gauge>({25, 414, 750, 2});
  progressbar1->SetColors(RGB(255, 0, 0), RGB(0, 0, 0));
  progressbar1->SetProgress(kGaugeStart, 0, kGaugeFull);  // 80 %

  download_progressbar = Add<ui::Gauge>({25, 412, 750, 2});
  download_progressbar->SetColors(RGB(255, 0, 0), RGB(0, 0, 0));
  download_progressbar->SetProgress(100);

  lblCopyright = Add<ui::Label>({144, 424, 300, 16});
  lblCopyright->SetFont(kLabelFont, kLabelColor);
  lblCopyright->SetCaption("Copyright");

  lblInfo = Add<ui::Label>({320, 380, 124, 16});
  lblInfo->SetFont(kLabelFont, kLabelColor);
  lblInfo->SetCaption("Installing updates...");

  Memo = Add<ui::Memo>({448, 22, 125, 99});
  Memo->SetVisible(false);
}

bool TfrmMain::ShowInstallProgress(int position) {
  return progressbar1->SetProgress(position, 0, kGaugeFull);
}

void TfrmMain::FormShow() {
  mainImage->SetLeft(CentredStart(Width(), mainImage->Width()));
  mainImage->SetTop(CentredStart(Height(), mainImage->Height()));

  SYSTEMTIME now;
  ::GetLocalTime(&now);
  // Set before the centring, which reads the label's width and height and so needs the final text
  // in place.
  lblCopyright->SetCaption(CopyrightText(now.wYear));
  lblCopyright->SetLeft(CentredStart(Width(), lblCopyright->Width()));
  lblCopyright->SetTop(CopyrightTop(Height(), lblCopyright->Height(), Scale(kCopyrightBottomMargin)));

  lblInfo->SetLeft(CentredStart(Width(), lblInfo->Width()));
}

int GaugePosition(const update::ProgressCounts& counts, int shown) {
  int position = kGaugeStart;
  if (counts.committed) {
    position = kGaugeFull;
  } else {
    // In doubles: byte counts times weights may pass 64 bits.
    const double entries = static_cast<double>(counts.entries);
    const double to_copy = static_cast<double>(counts.bytes_to_copy);
    const double placing = entries * kBytesPerEntry;
    // Across volumes every file is copied first: its bytes, and about an
    // entry's worth of opening and flushing; measured by the bytes copied.
    const double copying = to_copy > 0 ? placing + to_copy : 0;
    // Capped at the planned bytes, so a count running past the plan can't take the bar beyond
    // kGaugeBeforeCommit.
    const double copied =
        to_copy > 0 ? static_cast<double>(std::min(counts.bytes_copied, counts.bytes_to_copy)) / to_copy : 0;
    const double placed = static_cast<double>(std::min(counts.entries_placed, counts.entries)) * kBytesPerEntry;
    const double work = placing + copying;
    // One entry of 32768 bytes, copied but not yet placed: placing is 32768, copying 65536 and
    // work 98304, so the bar gains 1990 * 2/3, cut to 1326, and stands at 9326.
    if (work > 0) position += static_cast<int>((kGaugeBeforeCommit - kGaugeStart) * (placed + copying * copied) / work);
  }
  // A new plan sets the counts back to zero; the bar then stays where it was until the new work
  // passes it.
  return std::max(position, shown);
}

InstallProgressView::InstallProgressView(TfrmMain& form, const update::InstallProgress& progress)
    : form_(form), progress_(progress) {
  // The callback holds this, so ticking must end before the view does; the destructor sees to that
  // even when Finish was not called.
  form_.StartTicking(kProgressLookMs, [this] { Look(); });
}

InstallProgressView::~InstallProgressView() { form_.StopTicking(); }

int InstallProgressView::Finish() {
  form_.StopTicking();
  Look();
  return repaints_;
}

void InstallProgressView::Look() {
  position_ = GaugePosition(progress_.Read(), position_);
  if (form_.ShowInstallProgress(position_)) ++repaints_;
}

}  // namespace mainform
