/*
 * Simulates the far end of a serial link for tests, either a pseudo-terminal or a loopback TCP
 * listener, served by one thread that cuts incoming bytes into requests and lets simulated meters
 * answer them. OpenPty and ListenTcp build the line and then call Start, which opens a wake pipe
 * and launches Serve. The destructor sets FStop and writes to that pipe so Serve's poll returns at
 * once. Serve hands its buffer to Handle, which frames requests, records them under FLock and
 * picks who answers. With pacing on, Arrival, Reply and WritePieces move every time to what a wire
 * at FBaud would give.
 */
#include "support/SimLine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace sim {
namespace {

// Throws a runtime_error naming the step and errno's text, so it must run right after the failing
// call, while errno is still that call's.
void Check(bool ok, const char *what)
{
  if (!ok)
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Writes until every byte is out, or stops silently on an error or a zero write. MSG_NOSIGNAL
// keeps a closed socket from raising SIGPIPE. On the pty master, send fails with ENOTSOCK and
// plain write takes over.
void WriteAll(int fd, const std::string &bytes)
{
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w <= 0)
        return;
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

} // namespace

std::unique_ptr<SimLine> SimLine::OpenPty(const std::string &dir, int number)
{
  std::unique_ptr<SimLine> line(new SimLine);
  line->FFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  Check(line->FFd >= 0, "posix_openpt");
  // The slave side cannot be opened until the master is granted and unlocked.
  Check(::grantpt(line->FFd) == 0 && ::unlockpt(line->FFd) == 0, "unlockpt");
  char name[256];
  Check(::ptsname_r(line->FFd, name, sizeof name) == 0, "ptsname_r");
  line->FSlavePath = name;
  line->FSlaveFd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  Check(line->FSlaveFd >= 0, "open pty slave");
  // Raw mode makes the slave pass bytes unchanged, with no echo, line editing or translation.
  termios raw{};
  Check(::tcgetattr(line->FSlaveFd, &raw) == 0, "tcgetattr");
  ::cfmakeraw(&raw);
  Check(::tcsetattr(line->FSlaveFd, TCSANOW, &raw) == 0, "tcsetattr");
  line->FLinkPath = dir + "/com" + std::to_string(number);
  ::unlink(line->FLinkPath.c_str());
  // Any link left from an earlier run is removed just before, so symlink does not fail on an
  // existing path.
  Check(::symlink(name, line->FLinkPath.c_str()) == 0, "symlink");
  line->Start();
  return line;
}

std::unique_ptr<SimLine> SimLine::ListenTcp(int port)
{
  std::unique_ptr<SimLine> line(new SimLine);
  line->FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(line->FListenFd >= 0, "socket");
  if (port != 0) { // a fixed port is taken again at once after a restart
    const int on = 1;
    Check(::setsockopt(line->FListenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0, "setsockopt");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  Check(::bind(line->FListenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "bind");
  Check(::listen(line->FListenFd, 4) == 0, "listen");
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose when port was 0.
  Check(::getsockname(line->FListenFd, reinterpret_cast<sockaddr *>(&addr), &len) == 0, "getsockname");
  line->FPort = ntohs(addr.sin_port);
  line->Start();
  return line;
}

void SimLine::Start()
{
  Check(::pipe2(FWake, O_CLOEXEC) == 0, "pipe2");
  FThread = std::thread([this] { Serve(); });
}

SimLine::~SimLine()
{
  FStop = true;
  // The byte wakes Serve's poll. The thread is joined before the descriptors it uses are closed.
  if (FWake[1] >= 0)
    (void)!::write(FWake[1], "x", 1);
  if (FThread.joinable())
    FThread.join();
  for (int fd : {FFd, FSlaveFd, FListenFd, FWake[0], FWake[1]})
    if (fd >= 0)
      ::close(fd);
  if (!FLinkPath.empty())
    ::unlink(FLinkPath.c_str());
}

std::shared_ptr<SimMeter> SimLine::AddMeter(MeterConfig config)
{
  auto meter = std::make_shared<SimMeter>(config);
  std::lock_guard lock(FLock);
  FMeters.push_back(meter);
  return meter;
}

bool SimLine::LineSettings(unsigned &Speed, unsigned &ControlFlags) const
{
  termios t{};
  if (FSlaveFd < 0 || ::tcgetattr(FSlaveFd, &t) != 0)
    return false;
  // This is the termios speed_t code, not a number of bits per second.
  Speed = static_cast<unsigned>(::cfgetospeed(&t));
  ControlFlags = static_cast<unsigned>(t.c_cflag);
  return true;
}

void SimLine::DropConnection(bool Reset)
{
  FDropReset = Reset;
  FDrop = true;
}

std::string SimLine::Received() const
{
  std::lock_guard lock(FLock);
  return FReceived;
}

std::vector<std::string> SimLine::Frames() const
{
  std::lock_guard lock(FLock);
  return FFrames;
}

std::vector<SimLine::FrameTimes> SimLine::Times() const
{
  std::lock_guard lock(FLock);
  return FTimes;
}

void SimLine::StallOutput(bool Stalled) { ::tcflow(FSlaveFd, Stalled ? TCOOFF : TCOON); }

// Example: 10 bytes at 9600 baud take 10*11*1e9/9600 = 11,458,333 ns, about 11.5 ms. With baud 0
// every duration is zero, so nothing is paced.
SimLine::Clock::duration SimLine::WireTime(std::size_t bytes) const
{
  const unsigned baud = FBaud;
  if (baud == 0)
    return {};
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 11 * 1'000'000'000 / baud));
}

SimLine::FrameTimes SimLine::Arrival(std::size_t buffered, std::size_t length)
{
  // The request's last byte arrived as many byte times before the last byte
  // held as there are bytes after it.
  FrameTimes times;
  times.Start = FRxStart;
  // Example: with 8 bytes held and a 5-byte request, 3 bytes followed it, so it was complete 3
  // byte times before FRxEnd. Moving FRxStart there makes the next request in the buffer start
  // where this one ended.
  times.Complete = FRxEnd - WireTime(buffered - length);
  times.Answered = times.Written = times.Complete;
  FRxStart = times.Complete;
  if (FBaud != 0)
    std::this_thread::sleep_until(times.Complete);
  return times;
}

void SimLine::Reply(int fd, const std::string &answer)
{
  // The answer leaves as soon as its request is complete; the line's own
  // lateness in waking up does not delay it further.
  auto answered = Clock::now();
  std::optional<Clock::time_point> start;
  // A paced answer starts on the wire when the last framed request was complete, not when the
  // thread got round to it. Its last byte is due one answer's wire time later. Unpaced, start
  // stays empty and WritePieces writes at once.
  if (FBaud != 0) {
    {
      std::lock_guard lock(FLock);
      if (!FTimes.empty())
        answered = FTimes.back().Complete;
    }
    start = answered;
    answered += WireTime(answer.size());
  }
  WritePieces(fd, answer, start);
  const auto written = Clock::now();
  std::lock_guard lock(FLock);
  if (!FTimes.empty()) {
    FTimes.back().Answered = answered;
    FTimes.back().Written = written;
    FTimes.back().AnswerBytes = answer.size();
  }
}

void SimLine::WritePieces(int fd, const std::string &answer, std::optional<Clock::time_point> Start)
{
  std::vector<std::size_t> ends; // where each piece ends
  // Pieces apply only on TCP and only to answers longer than one byte, which keeps the random
  // split range 1..size-1 from being empty.
  const Pieces how = FListenFd >= 0 && answer.size() > 1 ? FPieces.load() : Pieces::Whole;
  if (how == Pieces::EveryByte) {
    for (std::size_t i = 1; i <= answer.size(); ++i)
      ends.push_back(i);
  } else if (how == Pieces::RandomSplit) {
    // Example: for a 6-byte answer the split falls in 1..5; with 2, the ends are {2, 6}.
    ends.push_back(std::uniform_int_distribution<std::size_t>(1, answer.size() - 1)(FRandom));
    ends.push_back(answer.size());
  } else {
    ends.push_back(answer.size());
  }
  std::size_t done = 0;
  for (const std::size_t end : ends) {
    // A paced piece waits until the wire would have delivered its last byte. Unpaced, the gap lies
    // only between pieces, never before the first.
    if (Start)
      std::this_thread::sleep_until(*Start + WireTime(end));
    else if (done > 0)
      std::this_thread::sleep_for(FPieceGap.load());
    WriteAll(fd, answer.substr(done, end - done));
    done = end;
  }
}

void SimLine::Serve()
{
  std::string buffer;
  auto lastByte = Clock::now();
  while (!FStop) {
    // Polls the wake pipe plus either the listening socket, while no connection is held, or the
    // connection or pty master. The 20 ms limit keeps drop requests and silence checks running.
    pollfd fds[2] = {{FWake[0], POLLIN, 0}, {-1, POLLIN, 0}};
    const bool listening = FListenFd >= 0 && FFd < 0;
    fds[1].fd = listening ? FListenFd : FFd;
    if (::poll(fds, 2, 20) < 0 && errno != EINTR)
      return;
    if (fds[0].revents)
      return;
    // exchange clears the request even on a pty, where it is then ignored. Linger {1, 0} makes
    // close send RST instead of FIN.
    if (FDrop.exchange(false) && FListenFd >= 0 && FFd >= 0) {
      if (FDropReset) {
        const linger reset{1, 0};
        ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      ::close(FFd);
      FFd = -1;
      continue;
    }
    if (listening) {
      if (fds[1].revents & POLLIN)
        FFd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // TCP_NODELAY keeps Nagle's algorithm from merging pieces into one segment.
      if (FFd >= 0 && FPieces != Pieces::Whole) { // every piece a segment of its own
        const int on = 1;
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      // Clearing the buffer keeps a previous client's partial bytes from joining the next client's
      // request.
      buffer.clear();
      continue;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[4096];
      const ssize_t n = ::read(FFd, chunk, sizeof chunk);
      // On TCP, a closed or failed read returns the line to listening. On a pty the master stays
      // open.
      if (n <= 0) {
        if (FListenFd >= 0) { // the gateway's client went away: wait for the next
          ::close(FFd);
          FFd = -1;
        }
        continue;
      }
      lastByte = Clock::now();
      // On a paced line the bytes follow one another at the wire's rate.
      const auto wireFree = std::max(lastByte, FRxEnd);
      if (buffer.empty())
        FRxStart = wireFree;
      FRxEnd = wireFree + WireTime(static_cast<std::size_t>(n));
      buffer.append(chunk, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(FLock);
        FReceived.append(chunk, static_cast<std::size_t>(n));
      }
      Handle(FFd, buffer);
    } else if (!buffer.empty() && Clock::now() - lastByte > std::chrono::milliseconds(200)) {
      buffer.clear(); // a torn request: the line fell silent
    }
  }
}

void SimLine::Handle(int fd, std::string &buffer)
{
  for (;;) {
    const int length = RequestLength(buffer);
    // Going by the branches below, 0 means more bytes are needed and a negative value means no
    // request starts at the first byte.
    if (length == 0)
      return;
    if (length < 0) { // not a request: look for one further on
      buffer.erase(0, 1);
      // Skipping a byte moves the next request's start one byte time later.
      FRxStart += WireTime(1);
      continue;
    }
    const std::string request = buffer.substr(0, static_cast<std::size_t>(length));
    const FrameTimes times = Arrival(buffer.size(), request.size());
    buffer.erase(0, static_cast<std::size_t>(length));
    std::vector<std::shared_ptr<SimMeter>> meters;
    {
      std::lock_guard lock(FLock);
      FFrames.push_back(request);
      FTimes.push_back(times);
      // Taking a copy of the meters under the lock lets AddMeter run from other threads while this
      // thread answers.
      meters = FMeters;
    }
    const auto first = static_cast<unsigned char>(request[0]);
    if (first == 0xAA)
      continue; // alert sequences get no answer
    // This kind of request goes to AnswerPacket with all meters. Its answer is written unpaced,
    // and no answer times are recorded for it.
    if (first == 0x02 && request.size() > 1 && (request[1] & 0x80)) {
      const std::string answer = AnswerPacket(meters, request);
      if (!answer.empty())
        WritePieces(fd, answer, std::nullopt);
      continue;
    }
    // The address prefix is 5 bytes when the first byte is 0xFC, otherwise 1. Only the first meter
    // that accepts the prefix answers, and an empty answer writes nothing.
    const std::string prefix = request.substr(0, first == 0xFC ? 5 : 1);
    for (const auto &meter : meters) {
      if (meter->Addressed(prefix)) {
        const std::string answer = meter->Answer(request);
        if (!answer.empty())
          Reply(fd, answer);
        break;
      }
    }
  }
}

} // namespace sim
