// The waiting room of a server's accept thread: accepted connections stay
// here, costing a descriptor and no thread, until their request head has
// arrived, so that a client that sends its head slowly (or never) cannot
// hold a worker while it does.
//
// A guest leaves the room
//   - ready: its bytes so far, read with MSG_PEEK and so left in the socket
//     for the handler, hold a whole request head (request_head_complete of
//     httpd.h), fill kPeekWindow, or the peer closed its end or failed;
//   - expired: its deadline passed first;
//   - turned away: the room was full when a newer guest came (the guest
//     that has waited longest makes room).
//
// Thread-compatible: one thread (the accept thread) owns a room.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/httpd/httpd.h"

namespace tby::httpd {

class HeadWaitRoom {
 public:
  // The most of a head the room looks at; a longer one is the handler's.
  static constexpr std::size_t kPeekWindow = 65536;

  struct Guest {
    Connection conn;
    PeerAddress peer;
    Clock::time_point deadline;
  };

  // Throws: std::system_error when the epoll descriptor cannot be made.
  explicit HeadWaitRoom(std::size_t capacity);
  ~HeadWaitRoom();
  HeadWaitRoom(const HeadWaitRoom&) = delete;
  HeadWaitRoom& operator=(const HeadWaitRoom&) = delete;

  // Readable when some guest has news (wait on it, then collect_ready).
  int fd() const noexcept { return epoll_fd_; }
  std::size_t size() const noexcept { return guests_.size(); }

  // Seats `guest`, or puts it in `ready` at once when its head is already
  // there. A full room first moves its longest-waiting guest to
  // `turned_away`.
  void admit(Guest guest, std::vector<Guest>& ready, std::vector<Guest>& turned_away);
  // Moves every guest that is ready now into `ready`, without waiting.
  void collect_ready(std::vector<Guest>& ready);
  // Moves every guest whose deadline is at or before `now` into `expired`.
  void collect_expired(Clock::time_point now, std::vector<Guest>& expired);
  // Seconds until the earliest deadline (0 when it has passed); nullopt for
  // an empty room.
  std::optional<double> seconds_to_next_deadline(Clock::time_point now) const;
  // Empties the room.
  std::vector<Guest> take_all();

 private:
  using Seats = std::list<Guest>;

  // True when the guest's socket says it need not wait any longer.
  bool is_ready(int fd);
  Guest leave(Seats::iterator seat);

  const std::size_t capacity_;
  int epoll_fd_ = -1;
  Seats guests_;  // ordered by deadline
  std::unordered_map<int, Seats::iterator> by_fd_;
  std::string peek_;
};

}  // namespace tby::httpd
