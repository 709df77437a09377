#pragma once
// A port on 127.0.0.1 whose connects get no answer, as a gateway behind a
// link that drops its packets: a listener whose accept queue is full, so the
// system drops every further SYN. Works offline and for any user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace testsupport {

class UnansweredPort {
public:
  UnansweredPort()
  {
    sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t length = sizeof address;
    FFds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto *const name = reinterpret_cast<sockaddr *>(&address);
    if (::bind(FFds[0], name, length) != 0 || ::listen(FFds[0], 0) != 0 ||
        ::getsockname(FFds[0], name, &length) != 0)
      return;
    FPort = ntohs(address.sin_port);
    // Connects that nobody accepts fill the queue; the first one left
    // hanging shows it full.
    for (int i = 0; i < 16 && !FReady; ++i) {
      FFds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(FFds.back(), name, sizeof address);
      pollfd entry{FFds.back(), POLLOUT, 0};
      FReady = ::poll(&entry, 1, 200) == 0;
    }
  }
  ~UnansweredPort()
  {
    for (const int fd : FFds)
      ::close(fd);
  }
  UnansweredPort(const UnansweredPort &) = delete;
  UnansweredPort &operator=(const UnansweredPort &) = delete;

  int Port() const { return FPort; }
  // False when the queue never filled (a test then skips).
  bool Ready() const { return FReady; }

private:
  std::vector<int> FFds; // the listener, then the connects that fill its queue
  int FPort = 0;
  bool FReady = false;
};

} // namespace testsupport
