// The splash window shown while the update runs.
#pragma once

#include <string>

#include "platform/form.h"
#include "program/progress.h"

namespace mainform {

class TfrmMain : public ui::Form {
 public:
  explicit TfrmMain(ui::Application& application);

  // Moves the lower gauge to `position` (of update::kGaugeFull). True when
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
  int position_ = update::kGaugeStart;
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
