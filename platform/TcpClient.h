#pragma once
// A TCP client connection to one host, as the loader uses it to reach a
// serial gateway: connect with a bounded wait, write a byte string whole, and
// read an answer that may come in pieces, within the read time-out.
//
// One thread uses a client at a time (the loader's own thread while it runs,
// the thread that frees it afterwards). Port and ReadTimeout are atomic so
// that the window may show them while another thread changes them; Host is a
// text and is guarded by its owner. AbortIo and ResumeIo may come from any
// thread. A connection holds two descriptors: its socket and a wake-up
// counter that cuts its waits short (the connect's among them).
#include "platform/Watched.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

struct addrinfo;

namespace platform {

// A socket operation failed; the message says which and why.
class TcpError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A read or write cut short by AbortIo; the connection stays as it was.
class TcpAborted : public TcpError {
public:
  using TcpError::TcpError;
};

// A TcpError whose message is What, a colon and the system's text of Error.
TcpError SocketError(std::string_view What, int Error);

class TcpClient {
public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient &) = delete;
  TcpClient &operator=(const TcpClient &) = delete;

  std::string Host;                      // host name or dotted IPv4 address
  TWatched<int> Port{0};                 // 1 to 65535; its owner may watch it
  std::atomic<int> ReadTimeout{0};       // ms that one read waits; 0 or less: no wait
  std::atomic<int> ConnectTimeout{5000}; // ms that Connect waits for the host
  // ms that a write may take to hand its bytes to a peer that takes none:
  // a gateway that no longer reads must not hold its caller for ever.
  std::atomic<int> WriteTimeout{5000};

  // Connects to Host:Port (IPv4; every address of the name is tried in turn,
  // all within ConnectTimeout once the name is known). Throws TcpError when
  // connected already, when the name does not resolve, or when no address
  // accepts in time; TcpAborted when AbortIo cuts the name lookup or the
  // connect short. A cut lookup of a name goes on in the background and
  // cleans up after itself.
  void Connect();

  // True while the connection is open and the peer has not closed it. Data
  // that arrived before the peer closed still counts as connected until read.
  // A connection found closed by the peer, or broken, is closed here, and
  // the reason is kept for TakeLost.
  bool Connected();

  // Why Connected last found the connection closed by the peer or broken
  // (as a failed read would say it), once; empty when it did not, or when
  // the client has been disconnected or connected again since.
  std::string TakeLost();

  // Closes the connection, notifying the peer; nothing when not connected.
  void Disconnect();

  // Writes every byte of Bytes, within WriteTimeout. Throws TcpError when
  // not connected, when the connection fails or when the peer has not taken
  // the bytes in time, TcpAborted when cut short (some bytes may have gone
  // in either case).
  void Write(std::string_view Bytes);

  // One read: waits until bytes arrive, at most ReadTimeout, then takes
  // every byte that has arrived by then. Empty when nothing came in time.
  // Throws TcpError when not connected, when the peer has closed the
  // connection (the client is then disconnected) or on a socket error, and
  // TcpAborted when cut short (what had come of the answer is left for
  // TakeWaiting).
  std::string ReadAvailable();

  // Judges the bytes of an answer read so far: the length of the complete
  // answer they begin with (at most their size), or 0 while it is not
  // complete.
  using AnswerEnd = std::function<std::size_t(std::string_view Bytes)>;

  // Reads one answer that may arrive in pieces: waits for its first byte at
  // most ReadTimeout, then goes on reading until End finds it complete, until
  // Pause passes with no new byte, or until ReadTimeout has passed since the
  // call, whichever comes first. Bytes after a complete answer stay for the
  // next read. Empty when nothing came in time; throws as ReadAvailable.
  std::string ReadAnswer(const AnswerEnd &End, std::chrono::milliseconds Pause);

  // Takes every byte that waits in the connection, without waiting for any
  // (bytes that a read left for the next one included). A close by the peer
  // or a socket error is left for the next read to report.
  std::string TakeWaiting();

  // Cuts the connect, read or write in progress short at once, and makes
  // every one that follows throw TcpAborted until ResumeIo; the connection
  // itself stays. Any thread.
  void AbortIo();
  void ResumeIo() { FCut = false; }

private:
  struct TLookup; // a name lookup, shared with the thread that runs it
  void Close();
  // Waits until Events are ready on Fd (the socket, or one being
  // connected), at most until Deadline (max: no limit): poll's result, 0
  // when the time passed. Throws TcpAborted when AbortIo cuts the wait or
  // came before it.
  int Await(int Fd, short Events, std::chrono::steady_clock::time_point Deadline);
  void ThrowIfCut();
  // The addresses of Host on a thread of its own, waited for until they are
  // there or AbortIo cuts the wait; a numeric address without that thread.
  ::addrinfo *Resolve(const std::string &Where, const std::string &Service);
  // Connects a socket to Address within Deadline, into FSocket; the errno
  // of a failure.
  int ConnectOne(const ::addrinfo &Address, std::chrono::steady_clock::time_point Deadline);
  // Appends what the socket holds now, without waiting; 0, or the errno
  // that ended it (-1: the peer has closed the connection).
  int ReceiveWaiting(std::string &Data);
  int FSocket = -1;
  std::string FPending; // read past the end of the last answer
  std::string FLost;    // why Connected found the connection closed
  // The wake-up counter that AbortIo raises: made at the connect's start and
  // closed with the connection, on the client's own thread; AbortIo uses it
  // under the lock, which those two take to change it. The lookup waited
  // for, likewise.
  std::mutex FWakeLock;
  int FWake = -1;
  std::shared_ptr<TLookup> FLookup;
  std::atomic<bool> FCut{false};
};

} // namespace platform
