// The splash window shown while the update runs.
#pragma once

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

}  // namespace mainform
