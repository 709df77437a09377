#include "platform/TcpClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// One read takes at most this much; what is left waits for the next read.
constexpr std::size_t MaxReadBytes = 65536;

// Rounded up: a wait cut down to whole milliseconds would end before its time.
int MillisecondsUntil(Clock::time_point deadline)
{
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// What a read says of a connection that the peer has closed.
constexpr char ClosedGracefully[] = "Connection closed gracefully.";

} // namespace

TcpError SocketError(std::string_view What, int Error)
{
  return TcpError(std::string(What) + ": " + std::strerror(Error));
}

TcpClient::~TcpClient() { Close(); }

void TcpClient::Close()
{
  if (FSocket >= 0)
    ::close(FSocket);
  FSocket = -1;
  FPending.clear();
  const std::lock_guard lock(FWakeLock);
  if (FWake >= 0)
    ::close(FWake);
  FWake = -1;
}

// A name lookup on a thread of its own. The thread and the client share it:
// the client may stop waiting for it (a cut), and whichever lets go of it
// last frees the addresses that nobody took. The thread touches nothing else,
// so a lookup that outlives its client, or the program's own end, is safe.
struct TcpClient::TLookup {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false; // under Lock, as the two below
  int Result = 0;
  addrinfo *Addresses = nullptr;
  ~TLookup()
  {
    if (Addresses != nullptr)
      ::freeaddrinfo(Addresses);
  }
};

void TcpClient::AbortIo()
{
  FCut = true; // first: a wait that begins from now on finds it
  const std::lock_guard lock(FWakeLock);
  if (FWake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(FWake, &one, sizeof one);
  }
  if (FLookup) {
    const std::lock_guard lookup(FLookup->Lock);
    FLookup->Done.notify_all();
  }
}

void TcpClient::ThrowIfCut()
{
  if (FCut)
    throw TcpAborted("Cut short.");
}

int TcpClient::Await(int Fd, short Events, Clock::time_point Deadline)
{
  for (;;) {
    ThrowIfCut();
    pollfd entries[2] = {{Fd, Events, 0}, {FWake, POLLIN, 0}};
    const int timeout = Deadline == Clock::time_point::max() ? -1 : MillisecondsUntil(Deadline);
    const int ready = ::poll(entries, FWake >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0 || (entries[1].revents & POLLIN) == 0)
      return ready;
    // A wake: a cut, or one left over from a cut that has been lifted.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(FWake, &count, sizeof count);
    ThrowIfCut();
    if (entries[0].revents != 0)
      return 1;
  }
}

addrinfo *TcpClient::Resolve(const std::string &Where, const std::string &Service)
{
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST; // a numeric address is there at once
  addrinfo *addresses = nullptr;
  if (::getaddrinfo(Host.c_str(), Service.c_str(), &hints, &addresses) == 0)
    return addresses;
  // A name: the lookup may wait for name servers that never answer, so it
  // runs on a thread of its own, and a cut ends the wait for it at once.
  hints.ai_flags = 0;
  addresses = nullptr;
  const auto lookup = std::make_shared<TLookup>();
  try {
    std::thread([lookup, host = Host, Service, hints] {
      addrinfo *found = nullptr;
      const int result = ::getaddrinfo(host.c_str(), Service.c_str(), &hints, &found);
      const std::lock_guard lock(lookup->Lock);
      lookup->Addresses = found;
      lookup->Result = result;
      lookup->Finished = true;
      lookup->Done.notify_all();
    }).detach();
  } catch (const std::system_error &error) {
    throw TcpError("Cannot connect to " + Where + ": " + error.what());
  }
  {
    const std::lock_guard lock(FWakeLock);
    FLookup = lookup;
  }
  bool finished = false;
  int result = 0;
  {
    std::unique_lock lock(lookup->Lock);
    lookup->Done.wait(lock, [&] { return lookup->Finished || FCut; });
    finished = lookup->Finished;
    if (finished) {
      result = lookup->Result;
      addresses = std::exchange(lookup->Addresses, nullptr);
    }
  }
  {
    const std::lock_guard lock(FWakeLock); // taken after the lookup's: AbortIo takes them in this order
    FLookup.reset();
  }
  if (!finished)
    throw TcpAborted("Cut short."); // the lookup ends on its own
  if (result != 0)
    throw TcpError("Cannot connect to " + Where + ": " + ::gai_strerror(result));
  return addresses;
}

int TcpClient::ConnectOne(const addrinfo &Address, Clock::time_point Deadline)
{
  const int fd =
      ::socket(Address.ai_family, Address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, Address.ai_protocol);
  if (fd < 0)
    return errno;
  int error = 0;
  if (::connect(fd, Address.ai_addr, Address.ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      int ready = 0;
      try {
        ready = Await(fd, POLLOUT, Deadline);
      } catch (const TcpAborted &) {
        ::close(fd);
        throw;
      }
      socklen_t length = sizeof error;
      if (ready < 0)
        error = errno;
      else if (ready == 0)
        error = ETIMEDOUT;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    }
  }
  // The socket stays non-blocking: reads and writes wait in poll(), where a
  // cut can wake them.
  if (error != 0)
    ::close(fd);
  else
    FSocket = fd;
  return error;
}

void TcpClient::Connect()
{
  if (Connected())
    throw TcpError("Already connected.");
  Close(); // a connection that the peer has closed
  FLost.clear();

  const int port = Port;
  const std::string where = Host + ":" + std::to_string(port);
  if (Host.empty() || port < 1 || port > 65535)
    throw TcpError("Cannot connect to \"" + where + "\": no such host or port.");
  const auto deadline = Clock::now() + std::chrono::milliseconds(ConnectTimeout.load());

  // The wake-up counter comes first: a cut wakes the lookup and the connect.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0)
    throw SocketError("Cannot connect to " + where, errno);
  {
    const std::lock_guard lock(FWakeLock);
    FWake = wake;
  }
  try {
    const std::unique_ptr<addrinfo, void (*)(addrinfo *)> addresses(Resolve(where, std::to_string(port)),
                                                                    ::freeaddrinfo);
    int error = ETIMEDOUT;
    for (const addrinfo *address = addresses.get(); address != nullptr && FSocket < 0;
         address = address->ai_next)
      error = ConnectOne(*address, deadline);
    if (FSocket < 0)
      throw SocketError("Cannot connect to " + where, error);
  } catch (...) {
    Close();
    throw;
  }
}

bool TcpClient::Connected()
{
  if (FSocket < 0)
    return false;
  if (!FPending.empty())
    return true;
  char byte;
  const ssize_t got = ::recv(FSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
    return true;
  // Closed by the peer, or broken: the reason is kept, as a read gives it.
  std::string lost = got == 0 ? std::string(ClosedGracefully) : SocketError("Read failed", errno).what();
  Close();
  FLost = std::move(lost);
  return false;
}

std::string TcpClient::TakeLost()
{
  std::string lost;
  lost.swap(FLost);
  return lost;
}

void TcpClient::Disconnect()
{
  Close();
  FLost.clear();
}

void TcpClient::Write(std::string_view Bytes)
{
  if (FSocket < 0)
    throw TcpError("Not connected.");
  ThrowIfCut();
  const int limit = WriteTimeout;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit > 0 ? limit : 0);
  while (!Bytes.empty()) {
    const ssize_t sent = ::send(FSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      Bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    const int error = sent < 0 ? errno : EIO;
    if (error == EINTR)
      continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      throw SocketError("Write failed", error);
    // The peer takes nothing for now: wait for room, for a cut, or until
    // the write's time has passed.
    const int ready = Await(FSocket, POLLOUT, deadline);
    if (ready < 0)
      throw SocketError("Write failed", errno);
    if (ready == 0)
      throw SocketError("Write failed", ETIMEDOUT);
  }
}

int TcpClient::ReceiveWaiting(std::string &Data)
{
  char buffer[4096];
  while (Data.size() < MaxReadBytes) {
    const ssize_t got =
        ::recv(FSocket, buffer, std::min(sizeof buffer, MaxReadBytes - Data.size()), MSG_DONTWAIT);
    if (got > 0) {
      Data.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    const int error = got == 0 ? -1 : errno;
    if (error == EINTR)
      continue;
    return error == EAGAIN || error == EWOULDBLOCK ? 0 : error;
  }
  return 0;
}

std::string TcpClient::ReadAvailable()
{
  return ReadAnswer([](std::string_view Bytes) { return Bytes.size(); }, std::chrono::milliseconds(0));
}

std::string TcpClient::ReadAnswer(const AnswerEnd &End, std::chrono::milliseconds Pause)
{
  if (FSocket < 0)
    throw TcpError("Not connected.");
  ThrowIfCut();
  const int timeout = ReadTimeout;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 0);
  std::string data;
  data.swap(FPending);
  // The answer as it stands, with what follows its end kept for the next read.
  auto answer = [&](std::size_t length) {
    FPending = data.substr(length);
    data.resize(length);
    return std::move(data);
  };
  for (;;) {
    if (!data.empty()) {
      if (const std::size_t length = End(data); length > 0)
        return answer(std::min(length, data.size()));
      // The read time-out bounds the whole read, also when bytes keep coming.
      if (data.size() >= MaxReadBytes || Clock::now() >= deadline)
        return answer(data.size());
    }
    // The first byte is waited for until the deadline, each further one for
    // the pause at most.
    const auto until = data.empty() ? deadline : std::min(deadline, Clock::now() + Pause);
    int ready = 0;
    try {
      ready = Await(FSocket, POLLIN, until);
    } catch (const TcpAborted &) {
      FPending = std::move(data); // what had come is left for the next read
      throw;
    }
    if (ready < 0)
      throw SocketError("Read failed", errno);
    if (ready == 0)
      return answer(data.size());
    const int error = ReceiveWaiting(data);
    if (error == 0)
      continue;
    if (!data.empty()) { // a close or an error after data shows at the next read
      if (const std::size_t length = End(data); length > 0)
        return answer(std::min(length, data.size()));
      return answer(data.size());
    }
    Close();
    if (error < 0)
      throw TcpError(ClosedGracefully);
    throw SocketError("Read failed", error);
  }
}

std::string TcpClient::TakeWaiting()
{
  std::string data;
  data.swap(FPending);
  if (FSocket >= 0)
    ReceiveWaiting(data);
  return data;
}

} // namespace platform
