// A library for LD_PRELOAD that logs every network destination and name
// lookup a program tries, one line each, to the file FENNOWL_NET_LOG names,
// then lets the call go on:
//   loaded <pid>                 when the library is loaded
//   connect inet 10.0.0.1:53     connect/sendto/sendmsg with an address
//   lookup example.com           getaddrinfo/gethostbyname*
// Unix-domain addresses are logged as "connect unix <path>".
// While the file FENNOWL_NET_FAIL_SOCKETS names exists, every new TCP socket
// fails as if the process had no descriptor left (EMFILE); connections it
// accepts are not new sockets.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Without the variable nothing is logged. The file is opened anew for each line, and O_APPEND puts
// each write at the current end, so several processes can share one log.
void log_line(const char* line) {
  const char* path = std::getenv("FENNOWL_NET_LOG");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char buf[600];
  const int n = std::snprintf(buf, sizeof buf, "%s\n", line);
  // snprintf returns the length the full text would have had, so the count is capped at the 599
  // characters that fit in buf.
  if (n > 0) (void)!::write(fd, buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
  ::close(fd);
}

void log_address(const char* what, const sockaddr* addr, socklen_t len) {
  // Sends on a connected socket may carry no address; they leave no line.
  if (addr == nullptr || len < sizeof(sa_family_t)) return;
  // Stays "?" if inet_ntop cannot write the address.
  char text[INET6_ADDRSTRLEN] = "?";
  char line[400];
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    std::snprintf(line, sizeof line, "%s inet %s:%u", what, text, ntohs(in->sin_port));
  } else if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    std::snprintf(line, sizeof line, "%s inet6 [%s]:%u", what, text, ntohs(in6->sin6_port));
  } else if (addr->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
    // The path need not end in a zero byte, so its size comes from len: with the path at offset 2,
    // a len of 18 leaves 16 bytes. The cap of 200 keeps the text within line.
    const std::size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::snprintf(line, sizeof line, "%s unix %.*s", what, static_cast<int>(std::min<std::size_t>(max, 200)),
                  un->sun_path[0] != '\0' ? un->sun_path : "@");
  } else {
    std::snprintf(line, sizeof line, "%s family %d", what, static_cast<int>(addr->sa_family));
  }
  log_line(line);
}

void log_lookup(const char* name) {
  char line[400];
  // Cuts the name at 300 characters so that it fits. getaddrinfo may be given a null node, which
  // is logged as "(null)".
  std::snprintf(line, sizeof line, "lookup %.300s", name != nullptr ? name : "(null)");
  log_line(line);
}

// RTLD_NEXT looks for the symbol in the libraries after this one, which finds the function the
// wrapper hides; a plain call by name would come back to the wrapper itself.
template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The constructor attribute runs this at load time, before main, so the log shows that the preload
// took effect even if the program never touches the network.
__attribute__((constructor)) void loaded() {
  char line[64];
  std::snprintf(line, sizeof line, "loaded %d", static_cast<int>(::getpid()));
  log_line(line);
}

}  // namespace

extern "C" {

// The flag file is looked up on each call, so a test can switch the failure on and off in a
// running process by creating and removing the file. The type may carry SOCK_NONBLOCK and
// SOCK_CLOEXEC bits, which are masked off first: SOCK_STREAM | SOCK_CLOEXEC still counts as a
// stream socket. Datagram and Unix-domain sockets go through.
int socket(int domain, int type, int protocol) {
  static auto real = next<int (*)(int, int, int)>("socket");
  const char* flag = std::getenv("FENNOWL_NET_FAIL_SOCKETS");
  if (flag != nullptr && (domain == AF_INET || domain == AF_INET6) &&
      (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM && ::access(flag, F_OK) == 0) {
    errno = EMFILE;
    return -1;
  }
  return real(domain, type, protocol);
}

// The line is written before the real call, so attempts that fail are logged too, and the errno
// the caller sees afterwards is the one from the real call, not from the logging. The static keeps
// the looked-up pointer, so dlsym runs once per wrapper.
int connect(int fd, const sockaddr* addr, socklen_t len) {
  log_address("connect", addr, len);
  static auto real = next<int (*)(int, const sockaddr*, socklen_t)>("connect");
  return real(fd, addr, len);
}

// On a connected socket addr is usually null, and log_address then writes nothing; the destination
// was already logged by connect.
ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* addr, socklen_t len) {
  log_address("sendto", addr, len);
  static auto real = next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  return real(fd, buf, n, flags, addr, len);
}

// The destination sits inside the message header, so msg is tested before it is read; a null msg
// still goes on to the real call.
ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  if (msg != nullptr) log_address("sendmsg", static_cast<const sockaddr*>(msg->msg_name), msg->msg_namelen);
  static auto real = next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  return real(fd, msg, flags);
}

// Logs only the node, not the service. The connections made from the results show up as lines of
// their own.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  log_lookup(node);
  static auto real = next<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
  return real(node, service, hints, res);
}

hostent* gethostbyname(const char* name) {
  log_lookup(name);
  static auto real = next<hostent* (*)(const char*)>("gethostbyname");
  return real(name);
}

hostent* gethostbyname2(const char* name, int af) {
  log_lookup(name);
  static auto real = next<hostent* (*)(const char*, int)>("gethostbyname2");
  return real(name, af);
}

// The reentrant form puts its answer in the caller's buffers, which are handed on unchanged along
// with the result and error pointers.
int gethostbyname_r(const char* name, hostent* ret, char* buf, size_t buflen, hostent** result, int* h_errnop) {
  log_lookup(name);
  static auto real =
      next<int (*)(const char*, hostent*, char*, size_t, hostent**, int*)>("gethostbyname_r");
  return real(name, ret, buf, buflen, result, h_errnop);
}

// Same as above with an address family, which is passed on but not logged.
int gethostbyname2_r(const char* name, int af, hostent* ret, char* buf, size_t buflen, hostent** result,
                     int* h_errnop) {
  log_lookup(name);
  static auto real =
      next<int (*)(const char*, int, hostent*, char*, size_t, hostent**, int*)>("gethostbyname2_r");
  return real(name, af, ret, buf, buflen, result, h_errnop);
}

}  // extern "C"
