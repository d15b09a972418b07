#pragma once
// Another X client that holds a key combination (its own connection to the test's X server), kept apart
// from the headers whose names Xlib's macros would spoil.
#include <memory>

namespace desktoptest {

class OtherClientGrab {
 public:
  // Alt (Mod1) + the key of `keysym_name` ("F2"), grabbed on the root window.
  explicit OtherClientGrab(const char* keysym_name);
  ~OtherClientGrab();
  bool held() const { return display_ != nullptr; }

 private:
  void* display_ = nullptr;
};

}  // namespace desktoptest
