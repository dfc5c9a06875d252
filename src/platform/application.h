// The application object: the hidden application window that owns shell
// calls and message boxes, the main form, message pumping and work on other
// threads. One per program, created by the entry point. COM is initialized
// by the threads that use it (platform::ScopedCOMInitializer).
#pragma once

#include <windows.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/scoped.h"

namespace ui {

class Form;

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Creates the application window, and starts COM's process-wide start-up
  // on a thread of its own: under Wine the first initialization in a process
  // takes tens of milliseconds, which can pass while the splash shows.
  void Initialize();
  void SetTitle(const std::string& title);
  const std::string& Title() const { return title_; }
  // The application window: owner of shell calls and message boxes.
  HWND Handle() const;

  // Creates a form of class F (hidden); the first form created becomes the
  // main form. The caller owns it; destroying it leaves no main form.
  template <typename F>
  std::unique_ptr<F> CreateForm() {
    auto form = std::make_unique<F>(*this);
    if (!main_form_) main_form_ = form.get();
    return form;
  }
  Form* MainForm() const { return main_form_; }

  // Dispatches every pending window message, then returns. An error that a
  // form met while handling a message comes out of here, out of WaitPumping
  // and Run, once the message call is over (Form::WindowProc keeps it).
  void ProcessMessages();
  // Waits until `handle` (none: only the time) is signalled or `timeout_ms`
  // has passed, dispatching window messages meanwhile; returns what
  // WaitForSingleObject would.
  DWORD WaitPumping(HANDLE handle, DWORD timeout_ms);
  // Runs `work` on a thread of its own while this thread keeps dispatching
  // window messages, so that windows stay responsive; returns when it has
  // ended, passing on what it threw.
  void RunWhilePumping(const std::function<void()>& work);
  // Runs the message loop until the main form is destroyed; returns at once
  // when there is none.
  void Run();

 private:
  friend class Form;
  void FormDestroyed(Form* form);
  // Keeps the first error a window procedure caught; ThrowKeptError throws it once.
  void KeepError(std::exception_ptr error);
  void ThrowKeptError();

  std::string title_;
  std::thread com_start_up_;
  platform::ScopedWindow window_;
  Form* main_form_ = nullptr;
  bool terminated_ = false;  // WM_QUIT was seen
  std::exception_ptr kept_error_;
};

}  // namespace ui
