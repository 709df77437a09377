#pragma once
// A port on 127.0.0.1 whose connects get no answer, as a gateway behind a
// link that drops its packets: a listener whose accept queue is full, so the
// system drops every further SYN. Works offline and for any user.
#include <vector>

namespace testsupport {

class UnansweredPort {
public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort &) = delete;
  UnansweredPort &operator=(const UnansweredPort &) = delete;

  int Port() const { return FPort; }
  // False when the queue never filled (a test then skips).
  bool Ready() const { return FReady; }

private:
  int FListen = -1;
  int FPort = 0;
  bool FReady = false;
  std::vector<int> FFillers;
};

} // namespace testsupport
