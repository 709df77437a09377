/*
 * Makes a loopback port whose connects hang. A listener with backlog 0 binds to a port the system
 * picks, and non-blocking connects are opened against it until one stays unwritable for 200 ms,
 * which shows the accept queue is full. At most 16 connects are tried. If setup fails, the port
 * stays 0 and the object is not ready. The destructor closes all descriptors.
 */
#include "support/UnansweredPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {
namespace {

// Port 0 makes bind pick a free port; getsockname then reads the chosen one back.
sockaddr_in Loopback(int port)
{
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

} // namespace

UnansweredPort::UnansweredPort()
{
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(FListen, 0) != 0 || ::getsockname(FListen, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    return;
  FPort = ntohs(address.sin_port);
  // Connects that nobody accepts fill the queue; the first one left hanging
  // shows it full.
  for (int i = 0; i < 16 && !FReady; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in target = Loopback(FPort);
    ::connect(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target);
    FFillers.push_back(fd);
    pollfd entry{fd, POLLOUT, 0};
    // A poll timeout (0) means the connect is still pending, so the queue is full.
    FReady = ::poll(&entry, 1, 200) == 0;
  }
}

UnansweredPort::~UnansweredPort()
{
  for (const int fd : FFillers)
    ::close(fd);
  // The listener may be -1 when socket failed.
  if (FListen >= 0)
    ::close(FListen);
}

} // namespace testsupport
