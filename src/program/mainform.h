// The splash window shown while the update runs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/form.h"
#include "program/install/install.h"

namespace mainform {

// Gauge positions, in hundredths of a percent of the bar.
constexpr int kGaugeFull = 10000;
// The update was downloaded before we started: the first 80 %.
constexpr int kGaugeStart = 8000;
// Where all the work short of the commit takes the bar: its last pixel
// waits for the commit, so a rollback never leaves a full bar behind.
constexpr int kGaugeBeforeCommit = 9990;
// What placing one entry (a rename or two) weighs against copying bytes
// across volumes: about the bytes a write-through copy moves in that time.
// Copying a file weighs as much again, besides its bytes.
constexpr std::uint64_t kBytesPerEntry = 32 * 1024;

// Where the gauge stands for `counts`, never below `shown` (where it stands
// now): kGaugeStart before any work, up to kGaugeBeforeCommit as entries are
// placed and bytes copied, kGaugeFull once committed.
int GaugePosition(const update::ProgressCounts& counts, int shown);


class TfrmMain : public ui::Form {
 public:
  explicit TfrmMain(ui::Application& application);

  // Moves the lower gauge to `position` (of kGaugeFull). True when
  // its drawn length changed, which repaints the gauge and nothing else.
  bool ShowInstallProgress(int position);

 protected:
  // Centres the picture and the labels and writes the copyright line.
  void FormShow() override;

 private:
  ui::Image* mainImage = nullptr;
  ui::Gauge* progressbar1 = nullptr;
  ui::Gauge* download_progressbar = nullptr;
  ui::Label* lblCopyright = nullptr;
  ui::Label* lblInfo = nullptr;
  ui::Memo* Memo = nullptr;
};

// While it lives, the splash's lower gauge follows the install's progress:
// read on the window's thread about 30 times a second while messages are
// dispatched, and repainted only when its drawn length changes, so the
// install's thread never waits for the window.
class InstallProgressView {
 public:
  InstallProgressView(TfrmMain& form, const update::InstallProgress& progress);
  ~InstallProgressView();
  InstallProgressView(const InstallProgressView&) = delete;
  InstallProgressView& operator=(const InstallProgressView&) = delete;

  // Stops following after a last look (the commit shows a full bar); returns
  // how many repaints of the gauge were asked for.
  int Finish();

 private:
  void Look();

  TfrmMain& form_;
  const update::InstallProgress& progress_;
  int position_ = kGaugeStart;
  int repaints_ = 0;
};

// Where a span of `size` starts when centred in `container`: half the
// difference, rounded to the nearest integer with halves to even.
int CentredStart(int container, int size);

// The copyright label's top: `bottom_margin` above the form's bottom edge.
int CopyrightTop(int form_height, int label_height, int bottom_margin);

// The copyright line for `year`, in UTF-8.
std::string CopyrightText(int year);

}  // namespace mainform
