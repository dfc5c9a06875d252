// The splash window shown while the update runs.
#pragma once

#include <string>

#include "platform/form.h"

namespace mainform {

class TfrmMain : public ui::Form {
 public:
  explicit TfrmMain(ui::Application& application);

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

// Where a span of `size` starts when centred in `container`: half the
// difference, rounded to the nearest integer with halves to even.
int CentredStart(int container, int size);

// The copyright label's top: `bottom_margin` above the form's bottom edge.
int CopyrightTop(int form_height, int label_height, int bottom_margin);

// The copyright line for `year`, in UTF-8.
std::string CopyrightText(int year);

}  // namespace mainform
