#pragma once
// For the rest of its scope the process acts as an ordinary user (nobody)
// when the tests run as root, whom no folder permission stops.
#include <cstdlib>
#include <unistd.h>

class OrdinaryUser {
public:
  static constexpr uid_t Nobody = 65534;

  OrdinaryUser() : FWasRoot(::geteuid() == 0)
  {
    if (FWasRoot && ::seteuid(Nobody) != 0)
      FWasRoot = false;
  }
  ~OrdinaryUser()
  {
    if (FWasRoot && ::seteuid(0) != 0)
      std::abort();
  }
  OrdinaryUser(const OrdinaryUser &) = delete;
  OrdinaryUser &operator=(const OrdinaryUser &) = delete;
  bool Active() const { return ::geteuid() != 0; }

private:
  bool FWasRoot;
};
