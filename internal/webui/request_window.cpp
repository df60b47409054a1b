#include "internal/webui/request_window.h"

#include <utility>

namespace veltrane::webui {

struct RequestWindow::Entry {
  explicit Entry(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
  tcp::socket* socket;  // null once the window has ended; touched on the socket's strand only
  net::steady_timer timer;
};

namespace {

// Ends the read under way on the entry's connection, if its request is still being read.
void Cut(const std::shared_ptr<RequestWindow::Entry>& entry) {
  if (entry->socket == nullptr) return;
  error_code ignored;
  entry->socket->shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

void RequestWindow::End() {
  if (!entry_) return;
  entry_->socket = nullptr;
  entry_->timer.cancel();
  windows_.Leave(entry_);
  entry_.reset();
}

std::unique_ptr<RequestWindow> RequestWindows::Open(tcp::socket& socket) {
  auto entry = std::make_shared<RequestWindow::Entry>(socket);
  entry->timer.expires_after(limits_.timeout);
  entry->timer.async_wait([entry](error_code ec) {
    if (!ec) Cut(entry);
  });
  std::shared_ptr<RequestWindow::Entry> oldest;
  {
    MutexLock lock(mu_);
    open_.push_back(entry);
    if (open_.size() > limits_.max_in_request) {
      oldest = std::move(open_.front());
      open_.pop_front();
    }
  }
  if (oldest) {
    const net::any_io_executor strand = oldest->timer.get_executor();
    net::post(strand, [oldest] { Cut(oldest); });
  }
  return std::unique_ptr<RequestWindow>(new RequestWindow(*this, std::move(entry)));
}

void RequestWindows::Leave(const std::shared_ptr<RequestWindow::Entry>& entry) {
  MutexLock lock(mu_);
  open_.remove(entry);
}

size_t RequestWindows::InRequest() const {
  MutexLock lock(mu_);
  return open_.size();
}

}  // namespace veltrane::webui
