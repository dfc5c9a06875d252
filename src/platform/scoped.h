// Move-only owners for Win32 handles and COM pointers: every resource the
// program takes is released on every path, also when an exception passes.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

namespace platform {

// Owns one value of Traits::Type and frees it with Traits::Free.
template <typename Traits>
class ScopedGeneric {
 public:
  using Type = typename Traits::Type;

  ScopedGeneric() = default;
  explicit ScopedGeneric(Type value) : value_(value) {}
  ~ScopedGeneric() { reset(); }

  ScopedGeneric(ScopedGeneric&& other) noexcept : value_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;

  Type get() const { return value_; }
  bool valid() const { return Traits::IsValid(value_); }
  explicit operator bool() const { return valid(); }

  // Frees the old value before storing the new one, so `value` must not be the one already held:
  // it would be freed and then kept as if it were live. Without an argument the owner ends up
  // empty, and a second call does nothing.
  void reset(Type value = Traits::Invalid()) {
    if (Traits::IsValid(value_)) Traits::Free(value_);
    value_ = value;
  }
  // Hands the value to the caller without freeing it; from then on the caller must.
  Type release() { return std::exchange(value_, Traits::Invalid()); }

  // For APIs that return the resource through an out parameter.
  Type* receive() {
    // Without this the API would overwrite the old value and leak it. It also puts Invalid() in
    // place, so a call that fails without writing leaves an empty owner.
    reset();
    return &value_;
  }

 private:
  Type value_ = Traits::Invalid();
};

struct HandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  // Both values count as empty because Win32 calls differ in how they report failure: CreateFile
  // returns INVALID_HANDLE_VALUE, CreateEvent null.
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Free(Type h) { ::CloseHandle(h); }
};
using ScopedHandle = ScopedGeneric<HandleTraits>;

struct FindHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Free(Type h) { ::FindClose(h); }
};
using ScopedFindHandle = ScopedGeneric<FindHandleTraits>;

struct RegKeyTraits {
  using Type = HKEY;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type k) { return k != nullptr; }
  static void Free(Type k) { ::RegCloseKey(k); }
};
using ScopedRegKey = ScopedGeneric<RegKeyTraits>;

struct LibraryTraits {
  using Type = HMODULE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type m) { return m != nullptr; }
  // Drops one load reference, so a module got from GetModuleHandle, which adds none, must not be
  // owned here.
  static void Free(Type m) { ::FreeLibrary(m); }
};
using ScopedLibrary = ScopedGeneric<LibraryTraits>;

// A Restart Manager session, ended through the RmEndSession of the library
// it was started with: rstrtmgr.dll is loaded at run time, so the owner
// carries the call.
class ScopedRmSession {
 public:
  using EndFn = DWORD(WINAPI*)(DWORD);
  ScopedRmSession(DWORD session, EndFn end) : session_(session), end_(end) {}
  ~ScopedRmSession() { end_(session_); }
  ScopedRmSession(const ScopedRmSession&) = delete;
  ScopedRmSession& operator=(const ScopedRmSession&) = delete;
  DWORD get() const { return session_; }

 private:
  DWORD session_;
  EndFn end_;
};

// Memory the system allocated for us with LocalAlloc (FormatMessage, CommandLineToArgvW).
struct LocalMemoryTraits {
  using Type = void*;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type p) { return p != nullptr; }
  static void Free(Type p) { ::LocalFree(p); }
};
using ScopedLocalMemory = ScopedGeneric<LocalMemoryTraits>;

struct GdiObjectTraits {
  using Type = HGDIOBJ;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type o) { return o != nullptr; }
  // An object must not be deleted while it is selected into a DC, so declare its
  // ScopedSelectObject later: that one is then destroyed first and puts the old object back.
  static void Free(Type o) { ::DeleteObject(o); }
};
using ScopedGdiObject = ScopedGeneric<GdiObjectTraits>;

struct MemoryDCTraits {
  using Type = HDC;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type dc) { return dc != nullptr; }
  static void Free(Type dc) { ::DeleteDC(dc); }
};
using ScopedMemoryDC = ScopedGeneric<MemoryDCTraits>;

struct WindowTraits {
  using Type = HWND;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type w) { return w != nullptr; }
  // DestroyWindow works only on the thread that created the window.
  static void Free(Type w) { ::DestroyWindow(w); }
};
using ScopedWindow = ScopedGeneric<WindowTraits>;

// A window DC taken with GetDC, given back with ReleaseDC.
class ScopedGetDC {
 public:
  explicit ScopedGetDC(HWND window) : window_(window), dc_(::GetDC(window)) {}
  ~ScopedGetDC() {
    if (dc_) ::ReleaseDC(window_, dc_);
  }
  ScopedGetDC(const ScopedGetDC&) = delete;
  ScopedGetDC& operator=(const ScopedGetDC&) = delete;
  HDC get() const { return dc_; }

 private:
  // Kept because ReleaseDC needs the window the DC came from; null stands for the whole screen in
  // both calls.
  HWND window_;
  HDC dc_;
};

// Selects an object into a DC for the lifetime of the scope.
class ScopedSelectObject {
 public:
  ScopedSelectObject(HDC dc, HGDIOBJ object) : dc_(dc), old_(::SelectObject(dc, object)) {}
  ~ScopedSelectObject() {
    if (old_ && old_ != HGDI_ERROR) ::SelectObject(dc_, old_);
  }
  ScopedSelectObject(const ScopedSelectObject&) = delete;
  ScopedSelectObject& operator=(const ScopedSelectObject&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

// Holds one reference to a COM interface.
template <typename Interface>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    // Without this check a self-move would release the interface and end up with null.
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  Interface* get() const { return ptr_; }
  Interface* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  void reset() {
    // Clears ptr_ before Release runs, so code reached from Release finds this pointer already
    // empty.
    if (ptr_) std::exchange(ptr_, nullptr)->Release();
  }
  // For CoCreateInstance and QueryInterface.
  void** receive_void() {
    // The callee returns an interface with its reference already counted, so none is added here; a
    // pointer still held would never get its Release.
    reset();
    return reinterpret_cast<void**>(&ptr_);
  }

  // Must not be called on an empty pointer. `iid` has to name `Other`, since the compiler can't
  // check the type through void**.
  template <typename Other>
  HRESULT QueryInterface(REFIID iid, ComPtr<Other>* other) const {
    return ptr_->QueryInterface(iid, other->receive_void());
  }

 private:
  Interface* ptr_ = nullptr;
};

// Initializes COM (single-threaded apartment) for the current thread; one per thread.
class ScopedCOMInitializer {
 public:
  ScopedCOMInitializer() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ScopedCOMInitializer() {
    // S_FALSE, for a thread already initialized, is a success and needs its CoUninitialize too;
    // RPC_E_CHANGED_MODE is a failure and must not get one. Interfaces must be released before
    // this runs, so declare ComPtrs after this object.
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ScopedCOMInitializer(const ScopedCOMInitializer&) = delete;
  ScopedCOMInitializer& operator=(const ScopedCOMInitializer&) = delete;

 private:
  HRESULT hr_;
};

struct HookTraits {
  using Type = HHOOK;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type h) { return h != nullptr; }
  static void Free(Type h) { ::UnhookWindowsHookEx(h); }
};
using ScopedHook = ScopedGeneric<HookTraits>;

// An icon made by LoadImage or CreateIcon*, destroyed with DestroyIcon.
struct IconTraits {
  using Type = HICON;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type i) { return i != nullptr; }
  // Icons loaded with LR_SHARED belong to the system and must not be destroyed, so keep them out
  // of this owner.
  static void Free(Type i) { ::DestroyIcon(i); }
};
using ScopedIcon = ScopedGeneric<IconTraits>;

// BeginPaint/EndPaint for one WM_PAINT.
class ScopedPaint {
 public:
  // BeginPaint also validates the update region; without that Windows would keep sending WM_PAINT.
  explicit ScopedPaint(HWND window) : window_(window) { dc_ = ::BeginPaint(window, &paint_); }
  ~ScopedPaint() { ::EndPaint(window_, &paint_); }
  ScopedPaint(const ScopedPaint&) = delete;
  ScopedPaint& operator=(const ScopedPaint&) = delete;
  HDC get() const { return dc_; }
  const RECT& rect() const { return paint_.rcPaint; }

 private:
  HWND window_;
  PAINTSTRUCT paint_ = {};
  HDC dc_ = nullptr;
};

}  // namespace platform
