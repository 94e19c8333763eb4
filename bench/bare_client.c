// The floor halvo-cua's figures are compared with: an HTTPS GET written
// directly on OpenSSL and the C library, with nothing the request does not
// need. On the wire it does what halvo-cua does, no less:
//   - TLS 1.2 or later, compression off, the peer's certificate verified
//     against the CAs of SSL_CERT_FILE / SSL_CERT_DIR (or the system's store
//     when neither is set), the host name (or IP address) checked against the
//     certificate, SNI for names;
//   - TCP_NODELAY, descriptors closed on exec, an address needs no lookup;
//   - the same request: GET, the URL's target, Host, Accept, Content-Type,
//     User-Agent, X-Request-Id and "Authorization: Bearer <token>";
//   - the whole answer read (Content-Length or chunked), the status checked.
// What it leaves out is the program's own work: configuration, the event
// loop, JSON decoding, the output record.
//
//   bare_client get URL
//       one GET on a connection of its own; the body to standard output,
//       exit status 0 when the answer is 200.
//   bare_client poll URL INTERVAL_MS COUNT
//       the CPU time of one more read of a kept-alive connection polled
//       every INTERVAL_MS, like halvo-cua's watch: a warm-up GET first, on a
//       connection of its own, so that the process's one-time set-up falls in
//       no series; then COUNT GETs on one connection with a pause between
//       (the long series), then one GET on a new connection (the short
//       series). The process's CPU time of the long series minus that of
//       the short one, divided by COUNT - 1, is the cost of one more read:
//       connecting and the handshake cancel out.
//
// The token comes from the environment (BARE_CLIENT_TOKEN), never from the
// command line, where other users could read it; it reaches no output.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

enum { kMaxHeader = 64 * 1024, kMaxBody = 64 * 1024 * 1024 };

static void die(const char* what) {
  fprintf(stderr, "bare_client: %s\n", what);
  exit(1);
}

static void dieTLS(const char* what) {
  char buf[256];
  unsigned long e = ERR_get_error();
  ERR_error_string_n(e, buf, sizeof buf);
  fprintf(stderr, "bare_client: %s: %s\n", what, e != 0 ? buf : "closed");
  exit(1);
}

// ------------------------------------------------------------ the URL

struct Target {
  char host[256];  // without brackets
  char port[8];
  char authority[300];  // the Host header: host, with the port unless it is 443
  const char* path;     // the request target, from the URL
};

static struct Target parseURL(const char* url) {
  struct Target t;
  memset(&t, 0, sizeof t);
  if (strncmp(url, "https://", 8) != 0) die("the URL must start with https://");
  const char* p = url + 8;
  const char* end = p + strcspn(p, "/?#");
  t.path = *end == '/' ? end : "/";
  if (*end == '?' || *end == '#') die("the URL needs a path");
  const char* hostEnd;
  const char* portAt = NULL;
  if (*p == '[') {
    hostEnd = memchr(p, ']', (size_t)(end - p));
    if (hostEnd == NULL) die("bad IPv6 address in the URL");
    ++p;
    if (hostEnd + 1 < end && hostEnd[1] == ':') portAt = hostEnd + 2;
  } else {
    hostEnd = memchr(p, ':', (size_t)(end - p));
    if (hostEnd != NULL) {
      portAt = hostEnd + 1;
    } else {
      hostEnd = end;
    }
  }
  size_t hostLen = (size_t)(hostEnd - p);
  if (hostLen == 0 || hostLen >= sizeof t.host) die("bad host in the URL");
  memcpy(t.host, p, hostLen);
  size_t portLen = portAt != NULL ? (size_t)(end - portAt) : 0;
  if (portLen >= sizeof t.port) die("bad port in the URL");
  if (portLen == 0) {
    strcpy(t.port, "443");
  } else {
    memcpy(t.port, portAt, portLen);
  }
  int v6 = strchr(t.host, ':') != NULL;
  if (strcmp(t.port, "443") == 0) {
    snprintf(t.authority, sizeof t.authority, v6 ? "[%s]" : "%s", t.host);
  } else {
    snprintf(t.authority, sizeof t.authority, v6 ? "[%s]:%s" : "%s:%s", t.host, t.port);
  }
  return t;
}

// ------------------------------------------------------------ TLS set-up

static int isDir(const char* path) {
  struct stat st;
  return path != NULL && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The CAs halvo-cua trusts: SSL_CERT_FILE and each folder of SSL_CERT_DIR;
// neither set, the system's hashed folder (or its bundle when there is no
// folder).
static void configureTrust(SSL_CTX* ctx) {
  const char* file = getenv("SSL_CERT_FILE");
  const char* dirs = getenv("SSL_CERT_DIR");
  if (file != NULL && *file != '\0') SSL_CTX_load_verify_file(ctx, file);
  if (dirs != NULL && *dirs != '\0') {
    char* copy = strdup(dirs);
    if (copy == NULL) die("out of memory");
    char* save = NULL;
    for (char* d = strtok_r(copy, ":", &save); d != NULL; d = strtok_r(NULL, ":", &save)) {
      SSL_CTX_load_verify_dir(ctx, d);
    }
    free(copy);
  }
  if ((file != NULL && *file != '\0') || (dirs != NULL && *dirs != '\0')) return;
  const char* dir = X509_get_default_cert_dir();
  if (isDir(dir)) {
    SSL_CTX_load_verify_dir(ctx, dir);
  } else {
    SSL_CTX_load_verify_file(ctx, X509_get_default_cert_file());
  }
}

static SSL_CTX* newContext(void) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL) dieTLS("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  configureTrust(ctx);
  return ctx;
}

// ------------------------------------------------------------ a connection

struct Conn {
  int fd;
  SSL* ssl;
  char* buf;  // received and not yet consumed: buf[start, end)
  size_t start, end, cap;
};

static int connectTo(const struct Target* t) {
  struct sockaddr_storage addr;
  socklen_t addrLen = 0;
  memset(&addr, 0, sizeof addr);
  struct sockaddr_in* v4 = (struct sockaddr_in*)&addr;
  struct sockaddr_in6* v6 = (struct sockaddr_in6*)&addr;
  unsigned long port = strtoul(t->port, NULL, 10);
  if (port == 0 || port > 65535) die("bad port in the URL");
  // An address needs no lookup.
  if (inet_pton(AF_INET, t->host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons((uint16_t)port);
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, t->host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons((uint16_t)port);
    addrLen = sizeof *v6;
  }
  if (addrLen != 0) {
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, addrLen) != 0) die(strerror(errno));
    return fd;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  struct addrinfo* found = NULL;
  int rc = getaddrinfo(t->host, t->port, &hints, &found);
  if (rc != 0) die(gai_strerror(rc));
  int fd = -1;
  for (struct addrinfo* a = found; a != NULL; a = a->ai_next) {
    fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) die("cannot connect");
  return fd;
}

static int isIPLiteral(const char* host) {
  unsigned char a[16];
  return inet_pton(AF_INET, host, a) == 1 || inet_pton(AF_INET6, host, a) == 1;
}

static struct Conn dial(SSL_CTX* ctx, const struct Target* t) {
  struct Conn c;
  memset(&c, 0, sizeof c);
  c.fd = connectTo(t);
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.ssl = SSL_new(ctx);
  if (c.ssl == NULL) dieTLS("SSL_new");
  // The certificate must prove the host; failing to ask for that fails the
  // connection rather than going on unchecked.
  int expected = isIPLiteral(t->host)
                     ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), t->host) == 1
                     : SSL_set_tlsext_host_name(c.ssl, t->host) == 1 && SSL_set1_host(c.ssl, t->host) == 1;
  if (!expected) die("cannot check the certificate for the host");
  if (SSL_set_fd(c.ssl, c.fd) != 1) dieTLS("SSL_set_fd");
  if (SSL_connect(c.ssl) != 1) {
    long verify = SSL_get_verify_result(c.ssl);
    if (verify != X509_V_OK) {
      fprintf(stderr, "bare_client: tls: failed to verify certificate: %s\n", X509_verify_cert_error_string(verify));
      exit(1);
    }
    dieTLS("tls handshake");
  }
  c.cap = 16 * 1024;
  c.buf = malloc(c.cap);
  if (c.buf == NULL) die("out of memory");
  return c;
}

// Closed the way halvo-cua closes a connection: the socket, no close alert.
static void hangUp(struct Conn* c) {
  SSL_free(c->ssl);
  close(c->fd);
  free(c->buf);
  memset(c, 0, sizeof *c);
}

// Reads more of the answer into the buffer; 0 at the end of the stream.
static size_t fill(struct Conn* c) {
  if (c->start > 0 && c->start == c->end) c->start = c->end = 0;
  if (c->end == c->cap) {
    if (c->start > 0) {
      memmove(c->buf, c->buf + c->start, c->end - c->start);
      c->end -= c->start;
      c->start = 0;
    } else {
      if (c->cap >= kMaxBody + kMaxHeader) die("answer too large");
      c->cap *= 2;
      c->buf = realloc(c->buf, c->cap);
      if (c->buf == NULL) die("out of memory");
    }
  }
  int n = SSL_read(c->ssl, c->buf + c->end, (int)(c->cap - c->end));
  if (n <= 0) {
    int err = SSL_get_error(c->ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    dieTLS("read");
  }
  c->end += (size_t)n;
  return (size_t)n;
}

static void writeAll(struct Conn* c, const char* data, size_t len) {
  while (len > 0) {
    int n = SSL_write(c->ssl, data, (int)len);
    if (n <= 0) dieTLS("write");
    data += n;
    len -= (size_t)n;
  }
}

// ------------------------------------------------------------ one exchange

struct Body {
  char* data;
  size_t len, cap;
};

static void append(struct Body* b, const char* data, size_t len) {
  if (b->len + len > kMaxBody) die("body too large");
  if (b->len + len > b->cap) {
    size_t cap = b->cap == 0 ? 4096 : b->cap;
    while (cap < b->len + len) cap *= 2;
    b->data = realloc(b->data, cap);
    if (b->data == NULL) die("out of memory");
    b->cap = cap;
  }
  memcpy(b->data + b->len, data, len);
  b->len += len;
}

// The line that starts at the buffer's start, without its CRLF; NULL when
// more must be read first.
static char* takeLine(struct Conn* c) {
  char* line = c->buf + c->start;
  char* nl = memmem(line, c->end - c->start, "\r\n", 2);
  if (nl == NULL) return NULL;
  *nl = '\0';
  c->start = (size_t)(nl + 2 - c->buf);
  return line;
}

static char* needLine(struct Conn* c) {
  for (;;) {
    char* line = takeLine(c);
    if (line != NULL) return line;
    if (c->end - c->start > kMaxHeader) die("header line too long");
    if (fill(c) == 0) die("unexpected EOF");
  }
}

// Moves n bytes of the answer into the body.
static void takeBytes(struct Conn* c, struct Body* body, size_t n) {
  while (n > 0) {
    if (c->start == c->end && fill(c) == 0) die("unexpected EOF");
    size_t have = c->end - c->start;
    size_t k = have < n ? have : n;
    append(body, c->buf + c->start, k);
    c->start += k;
    n -= k;
  }
}

// One GET and its whole answer. Returns the status; *keep tells whether the
// connection may carry another request.
static int get(struct Conn* c, const struct Target* t, const char* token, struct Body* body, int* keep) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  char request[8192];
  int len = snprintf(request, sizeof request,
                     "GET %s HTTP/1.1\r\n"
                     "Host: %s\r\n"
                     "Accept: application/json\r\n"
                     "Content-Type: application/json\r\n"
                     "User-Agent: Halvo-Client\r\n"
                     "X-Request-Id: halvo-cua-%lld\r\n"
                     "Authorization: Bearer %s\r\n"
                     "\r\n",
                     t->path, t->authority, (long long)now.tv_sec * 1000000000LL + now.tv_nsec, token);
  if (len < 0 || (size_t)len >= sizeof request) die("request too long");
  writeAll(c, request, (size_t)len);
  OPENSSL_cleanse(request, sizeof request);

  body->len = 0;
  int status;
  char* line;
  do {  // interim 1xx answers come before the real one
    line = needLine(c);
    if (strncmp(line, "HTTP/1.", 7) != 0 || strlen(line) < 12) die("bad status line");
    status = atoi(line + 9);
    *keep = line[7] == '1';
    long long length = -1;
    int chunked = 0;
    while (*(line = needLine(c)) != '\0') {
      char* colon = strchr(line, ':');
      if (colon == NULL) die("bad header line");
      *colon = '\0';
      char* value = colon + 1 + strspn(colon + 1, " \t");
      if (strcasecmp(line, "Content-Length") == 0) {
        char* end;
        errno = 0;
        length = strtoll(value, &end, 10);
        if (errno != 0 || end == value || length < 0) die("bad Content-Length");
      } else if (strcasecmp(line, "Transfer-Encoding") == 0) {
        chunked = strcasestr(value, "chunked") != NULL;
      } else if (strcasecmp(line, "Connection") == 0) {
        if (strcasestr(value, "close") != NULL) *keep = 0;
        if (strcasestr(value, "keep-alive") != NULL) *keep = 1;
      }
    }
    if (status >= 100 && status <= 199) continue;
    if (chunked) {
      for (;;) {
        char* end;
        line = needLine(c);
        unsigned long long size = strtoull(line, &end, 16);
        if (end == line) die("bad chunk size");
        if (size == 0) break;
        if (size > kMaxBody) die("body too large");
        takeBytes(c, body, (size_t)size);
        if (*needLine(c) != '\0') die("bad chunk end");
      }
      while (*needLine(c) != '\0') {
      }  // trailers
    } else if (length >= 0) {
      if (length > kMaxBody) die("body too large");
      takeBytes(c, body, (size_t)length);
    } else if (status != 204 && status != 304) {
      // No length: the body runs to the end of the stream.
      for (;;) {
        takeBytes(c, body, c->end - c->start);
        if (fill(c) == 0) break;
      }
      *keep = 0;
    }
  } while (status >= 100 && status <= 199);
  return status;
}

// ------------------------------------------------------------ the modes

static double processCPUms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

// count GETs on one new connection, pause_ms apart; the process's CPU time
// they took, connecting included. With `each`, the CPU time of every read
// after a pause goes there (count - 1 of them).
static double series(SSL_CTX* ctx, const struct Target* t, const char* token, long interval, int count,
                     struct Body* body, double* each) {
  double c0 = processCPUms();
  struct Conn c = dial(ctx, t);
  for (int i = 0; i < count; ++i) {
    if (i > 0) pause_ms(interval);
    double r0 = processCPUms();
    int keep = 0;
    int status = get(&c, t, token, body, &keep);
    if (i > 0 && each != NULL) each[i - 1] = processCPUms() - r0;
    if (status != 200) {
      fprintf(stderr, "bare_client: status %d\n", status);
      exit(1);
    }
    if (!keep && i + 1 < count) die("the server did not keep the connection");
  }
  hangUp(&c);
  return processCPUms() - c0;
}

static int usage(void) {
  fprintf(stderr,
          "usage: bare_client get URL\n"
          "       bare_client poll URL INTERVAL_MS COUNT\n"
          "(the token from BARE_CLIENT_TOKEN; CAs from SSL_CERT_FILE, SSL_CERT_DIR)\n");
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* token = getenv("BARE_CLIENT_TOKEN");
  if (token == NULL || *token == '\0') die("BARE_CLIENT_TOKEN is not set");
  if (strpbrk(token, "\r\n") != NULL) die("the token holds a line break");
  struct Target t = parseURL(argv[2]);
  SSL_CTX* ctx = newContext();
  struct Body body = {0};

  if (strcmp(argv[1], "get") == 0 && argc == 3) {
    struct Conn c = dial(ctx, &t);
    int keep = 0;
    int status = get(&c, &t, token, &body, &keep);
    hangUp(&c);
    if (status != 200) {
      fprintf(stderr, "bare_client: status %d\n", status);
      return 1;
    }
    if (body.len > 0 && fwrite(body.data, 1, body.len, stdout) != body.len) die("cannot write the body");
    if (fflush(stdout) != 0) die("cannot write the body");
    return 0;
  }

  if (strcmp(argv[1], "poll") == 0 && argc == 5) {
    long interval = strtol(argv[3], NULL, 10);
    int count = atoi(argv[4]);
    if (interval < 0 || count < 2) return usage();
    series(ctx, &t, token, interval, 1, &body, NULL);  // the process's one-time set-up
    double* each = calloc((size_t)count, sizeof *each);
    if (each == NULL) die("out of memory");
    double longMs = series(ctx, &t, token, interval, count, &body, each);
    double shortMs = series(ctx, &t, token, interval, 1, &body, NULL);
    printf("poll interval %ld ms, %d reads on one connection\n", interval, count);
    for (int i = 0; i + 1 < count; ++i) printf("bare TLS GET CPU of a read after the pause %.4f ms\n", each[i]);
    free(each);
    printf("bare TLS GET CPU per extra read (long - short) %.4f ms\n", (longMs - shortMs) / (count - 1));
    printf("bare TLS GET CPU of the long series per read %.4f ms\n", longMs / count);
    printf("bare TLS GET history body %zu bytes (last read)\n", body.len);
    return 0;
  }
  return usage();
}
