/*
 * Keeps one thread's windows responsive while it waits, runs work elsewhere or sits in its main
 * loop. RunWhilePumping waits through WaitPumping, which drains the queue through ProcessMessages.
 * Errors parked by KeepError are rethrown after a dispatch, in ordinary code rather than inside a
 * window procedure. FormDestroyed and a seen WM_QUIT are what end Run.
 */
#include "platform/application.h"

#include "platform/controls.h"
#include "platform/text.h"

#include <exception>
#include <utility>

namespace ui {
namespace {

constexpr wchar_t kApplicationClass[] = L"ObupdateApplication";

}  // namespace

Application::Application() = default;

Application::~Application() {
  // Destroying a std::thread that is still joinable calls std::terminate. Without Initialize there
  // is nothing to join.
  if (com_start_up_.joinable()) com_start_up_.join();
}

void Application::Initialize() {
  // Assigning over a joinable thread would terminate the program, so Initialize may run only once.
  com_start_up_ = std::thread([] { const platform::ScopedCOMInitializer com; });
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  EnsureWindowClass(kApplicationClass, ::DefWindowProcW);
  // Never shown: it owns message boxes and shell calls, not a taskbar button.
  window_.reset(::CreateWindowExW(WS_EX_TOOLWINDOW, kApplicationClass, platform::Utf8ToWide(title_).c_str(), WS_POPUP,
                                  0, 0, 0, 0, nullptr, nullptr, instance, nullptr));
}

void Application::SetTitle(const std::string& title) {
  title_ = title;
  if (window_) ::SetWindowTextW(window_.get(), platform::Utf8ToWide(title_).c_str());
}

HWND Application::Handle() const { return window_.get(); }

void Application::ProcessMessages() {
  ThrowKeptError();  // from a message sent since the last pump
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      // PeekMessageW has removed WM_QUIT from the queue, so the flag is what tells a later Run to
      // stop.
      terminated_ = true;
      continue;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
    ThrowKeptError();
  }
}

DWORD Application::WaitPumping(HANDLE handle, DWORD timeout_ms) {
  const ULONGLONG start = ::GetTickCount64();
  const DWORD count = handle ? 1 : 0;
  for (;;) {
    const ULONGLONG elapsed = ::GetTickCount64() - start;
    DWORD left = INFINITE;
    // Measured from the start, so handling messages doesn't extend the timeout: of 100 ms, 70 are
    // left after 30.
    if (timeout_ms != INFINITE) left = elapsed >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - elapsed);
    const DWORD result = ::MsgWaitForMultipleObjects(count, &handle, FALSE, left, QS_ALLINPUT);
    // WAIT_OBJECT_0 + count means messages are waiting: 1 with a handle, 0 without one.
    if (result != WAIT_OBJECT_0 + count) return result == WAIT_ABANDONED_0 ? WAIT_ABANDONED : result;
    ProcessMessages();
  }
}

void Application::RunWhilePumping(const std::function<void()>& work) {
  platform::ScopedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return work();
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      // An exception leaving a thread's function would end the process.
      failure = std::current_exception();
    }
    ::SetEvent(done.get());
  });
  try {
    WaitPumping(done.get(), INFINITE);
  } catch (...) {
    worker.join();  // never leave the work running behind an error
    throw;
  }
  worker.join();
  // Read only after the join, when the worker can no longer write it.
  if (failure) std::rethrow_exception(failure);
}

void Application::Run() {
  ThrowKeptError();
  MSG message;
  while (main_form_ && !terminated_) {
    if (::GetMessageW(&message, nullptr, 0, 0) <= 0) {
      terminated_ = true;
      break;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
    ThrowKeptError();
  }
}

void Application::FormDestroyed(Form* form) {
  if (main_form_ == form) main_form_ = nullptr;
}

void Application::KeepError(std::exception_ptr error) {
  if (!kept_error_) kept_error_ = std::move(error);
}

void Application::ThrowKeptError() {
  if (kept_error_) std::rethrow_exception(std::exchange(kept_error_, nullptr));
}

}  // namespace ui
