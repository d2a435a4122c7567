// A loopback HTTP/1.1 server for the HTTP client's benchmark: answers
// GET /hello with 11 bytes over keep-alive connections. Prints its port on
// the first line of standard output, then serves until it is terminated.
//
// Usage: hs_bench_http_bench_server [threads]   (default 128: one per
// connection, as cpp-httplib serves a keep-alive connection on one thread)
#include <httplib.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 128;
  httplib::Server server;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1'000'000'000);
  server.set_keep_alive_timeout(60);
  // cpp-httplib listens with a backlog of 5: 64 connections opened at once
  // overflow it, and the dropped handshakes are retried by the kernel only
  // after a second, which stalls both load tools. Keep the listening socket
  // to listen again on it with a full backlog once it is bound.
  int listener = -1;
  server.set_socket_options([&listener](socket_t sock) {
    httplib::default_socket_options(sock);
    listener = sock;
  });
  server.Get("/hello",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("hello world", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0 || listener < 0 || ::listen(listener, SOMAXCONN) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
