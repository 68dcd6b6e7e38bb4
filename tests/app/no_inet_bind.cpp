// Preloaded into the program by a start-up test: no socket of the Internet families can be bound, as on a
// computer without a usable loopback address. Every other bind goes through.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
  if (address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6)) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  using Bind = int (*)(int, const sockaddr*, socklen_t);
  static const Bind next = reinterpret_cast<Bind>(::dlsym(RTLD_NEXT, "bind"));
  return next(fd, address, length);
}
