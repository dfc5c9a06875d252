// Shows the real splash window, waits until it has painted and saves what the
// screen shows of it as a PNG: splashshot.exe <path.png>
#include <windows.h>

#include <cstdio>

#include "capture.h"
#include "program/mainform.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: splashshot <path.png>\n");
    return 2;
  }
  ui::Application app;
  app.Initialize();
  app.SetTitle("Orbelin");
  auto frmMain = app.CreateForm<mainform::TfrmMain>();
  frmMain->Show();
  const testsupport::Bitmap shot = testsupport::CaptureWhenSettled(frmMain->Handle(), [&] { app.ProcessMessages(); });
  if (!testsupport::SavePng(shot, argv[1])) {
    std::fprintf(stderr, "cannot save %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %d x %d\n", argv[1], shot.width, shot.height);
  frmMain.reset();
  app.Run();
  return 0;
}
