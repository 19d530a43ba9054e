// bench_fake_wecom: a quiet fake WeCom server API on loopback for the
// benchmarks. gettoken always grants the token "bench-token"; message/send
// accepts every message. Prints "http://127.0.0.1:PORT" on standard output,
// then serves until SIGINT or SIGTERM.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {
httplib::Server* g_server = nullptr;
void stop(int) {
  if (g_server != nullptr) g_server->stop();
}
}  // namespace

int main() {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.Get("/cgi-bin/gettoken", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"errcode":0,"errmsg":"ok","access_token":"bench-token","expires_in":7200})",
                    "application/json");
  });
  int sent = 0;
  server.Post("/cgi-bin/message/send", [&sent](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"errcode":0,"errmsg":"ok","msgid":"bench-)" + std::to_string(++sent) + R"("})",
        "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "bench_fake_wecom: cannot bind 127.0.0.1\n");
    return 1;
  }
  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  g_server = &server;
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);
  server.listen_after_bind();
  return 0;
}
