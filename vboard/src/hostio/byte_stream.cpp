#include "hostio/byte_stream.hpp"

#include <poll.h>

#include <algorithm>
#include <vector>

namespace vboard::hostio {

bool wait_readable(std::span<ByteStream *const> streams, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (ByteStream *s : streams) {
    if (s != nullptr && s->wait_fd() >= 0) {
      fds.push_back({s->wait_fd(), POLLIN, 0});
    }
  }
  const int ms = timeout.count() < 0 ? 0 : static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 60'000));
  // EINTR (a stop signal) simply ends the wait: the caller checks its latch.
  return ::poll(fds.data(), fds.size(), ms) > 0;
}

}  // namespace vboard::hostio
