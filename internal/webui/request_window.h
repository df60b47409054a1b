// What the dashboard server allows a client while it sends a request, with the backend: the head
// and the body within a time-out from the request's first byte, and only so many connections in
// a request at once. At the cap the connection that has waited longest is closed to make room:
// nothing is refused at accept, so stalled clients cannot keep the owner's own requests out. A
// connection that is idle between requests, or is being answered (a state stream included), is
// in no request.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>

#include "internal/common/mutex.h"
#include "internal/common/net.h"

namespace veltrane::webui {

struct RequestLimits {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
  size_t max_in_request = 512;
};

class RequestWindows;

// One connection's request, from its first byte until End (or destruction). When the time-out
// passes first, or the window is pushed out at the cap, the connection's socket is shut down,
// which ends the read under way. Used on the connection's strand only.
class RequestWindow {
 public:
  ~RequestWindow() { End(); }
  RequestWindow(const RequestWindow&) = delete;
  RequestWindow& operator=(const RequestWindow&) = delete;

  // The request has been read whole; idempotent.
  void End();

  struct Entry;  // what RequestWindows keeps of an open window

 private:
  friend class RequestWindows;
  RequestWindow(RequestWindows& windows, std::shared_ptr<Entry> entry)
      : windows_(windows), entry_(std::move(entry)) {}

  RequestWindows& windows_;
  std::shared_ptr<Entry> entry_;  // null once ended
};

// The connections in a request now. Thread-safe.
class RequestWindows {
 public:
  explicit RequestWindows(RequestLimits limits = {}) : limits_(limits) {}

  // Opens the window of the request whose first byte `socket` has just received. Called on the
  // socket's strand, which runs the time-out and a close at the cap.
  std::unique_ptr<RequestWindow> Open(tcp::socket& socket);

  size_t InRequest() const;

 private:
  friend class RequestWindow;
  void Leave(const std::shared_ptr<RequestWindow::Entry>& entry);

  const RequestLimits limits_;
  mutable Mutex mu_;
  std::list<std::shared_ptr<RequestWindow::Entry>> open_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace veltrane::webui
