#include "platform/httpd/httpd_room.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <system_error>

namespace tby::httpd {

HeadWaitRoom::HeadWaitRoom(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), peek_(kPeekWindow, '\0') {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

HeadWaitRoom::~HeadWaitRoom() { ::close(epoll_fd_); }

bool HeadWaitRoom::is_ready(int fd) {
  ssize_t n = ::recv(fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  if (n == 0 || static_cast<std::size_t>(n) == peek_.size()) return true;
  return request_head_complete(std::string_view(peek_.data(), static_cast<std::size_t>(n)));
}

HeadWaitRoom::Guest HeadWaitRoom::leave(Seats::iterator seat) {
  int fd = seat->conn.fd();
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  by_fd_.erase(fd);
  Guest guest = std::move(*seat);
  guests_.erase(seat);
  return guest;
}

void HeadWaitRoom::admit(Guest guest, std::vector<Guest>& ready,
                         std::vector<Guest>& turned_away) {
  if (is_ready(guest.conn.fd())) {
    ready.push_back(std::move(guest));
    return;
  }
  if (guests_.size() >= capacity_) turned_away.push_back(leave(guests_.begin()));
  // Edge-triggered: a peek leaves the bytes unread, so only new bytes (or the
  // peer's close) may wake the accept thread again.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  event.data.fd = guest.conn.fd();
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, guest.conn.fd(), &event) != 0) {
    // Cannot be watched: the handler takes it as it is.
    ready.push_back(std::move(guest));
    return;
  }
  auto seat = guests_.end();
  while (seat != guests_.begin() && std::prev(seat)->deadline > guest.deadline) --seat;
  int fd = guest.conn.fd();
  by_fd_[fd] = guests_.insert(seat, std::move(guest));
}

void HeadWaitRoom::collect_ready(std::vector<Guest>& ready) {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events, 64, 0);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      auto found = by_fd_.find(events[i].data.fd);
      if (found == by_fd_.end()) continue;
      bool closed = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      if (closed || is_ready(found->first)) ready.push_back(leave(found->second));
    }
    if (n < 64) return;
  }
}

void HeadWaitRoom::collect_expired(Clock::time_point now, std::vector<Guest>& expired) {
  while (!guests_.empty() && guests_.front().deadline <= now) {
    expired.push_back(leave(guests_.begin()));
  }
}

std::optional<double> HeadWaitRoom::seconds_to_next_deadline(Clock::time_point now) const {
  if (guests_.empty()) return std::nullopt;
  std::chrono::duration<double> left = guests_.front().deadline - now;
  return std::max(0.0, left.count());
}

std::vector<HeadWaitRoom::Guest> HeadWaitRoom::take_all() {
  std::vector<Guest> all;
  while (!guests_.empty()) all.push_back(leave(guests_.begin()));
  return all;
}

}  // namespace tby::httpd
