// fake-wecom-api: a stand-in for the WeCom server API on loopback, for the
// demo and for trying `send` and `status` without a corp. It issues one
// token for any corp id and secret, accepts every text message, and prints a
// line per request on standard error. Point TOLVA_WECOM_API_BASE at it.
//
//   fake-wecom-api [--port N] [--quiet]
//     --port N   the loopback port (0, the default, picks a free one)
//     --quiet    no line per request (the benchmarks)
//
// The first line on standard output is "http://127.0.0.1:PORT"; the server
// runs until it is sent SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  int port = 0;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quiet") {
      quiet = true;
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: fake-wecom-api [--port N] [--quiet]\n");
      return 2;
    }
  }
  const std::string token = "fake-token-0001";
  std::atomic<int> sent = 0;

  httplib::Server server;
  server.set_tcp_nodelay(true);  // no 40 ms delayed-ACK stall per answer
  server.Get("/cgi-bin/gettoken", [&](const httplib::Request& req, httplib::Response& res) {
    nlohmann::ordered_json answer;
    if (req.get_param_value("corpid").empty() || req.get_param_value("corpsecret").empty()) {
      answer = {{"errcode", 40013}, {"errmsg", "invalid corpid"}};
    } else {
      answer = {{"errcode", 0}, {"errmsg", "ok"}, {"access_token", token}, {"expires_in", 7200}};
    }
    if (!quiet) {
      std::fprintf(stderr, "fake WeCom: gettoken for corp %s\n",
                   req.get_param_value("corpid").c_str());
    }
    res.set_content(answer.dump(), "application/json");
  });
  server.Post("/cgi-bin/message/send", [&](const httplib::Request& req, httplib::Response& res) {
    nlohmann::ordered_json answer;
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (req.get_param_value("access_token") != token) {
      answer = {{"errcode", 40014}, {"errmsg", "invalid access_token"}};
    } else if (body.is_discarded() || !body.contains("touser")) {
      answer = {{"errcode", 44004}, {"errmsg", "empty content"}};
    } else {
      const int n = ++sent;
      answer = {{"errcode", 0}, {"errmsg", "ok"}, {"msgid", "fake-msg-" + std::to_string(n)}};
      const std::string content = body.value("/text/content"_json_pointer, std::string());
      if (!quiet) {
        std::fprintf(stderr, "fake WeCom: message/send to %s, %zu bytes of text\n",
                     body.value("touser", std::string()).c_str(), content.size());
      }
    }
    res.set_content(answer.dump(), "application/json");
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "fake-wecom-api: cannot bind 127.0.0.1\n");
    return 1;
  }
  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  // SIGINT and SIGTERM are taken by one thread with sigwait (every thread
  // inherits the blocked mask). It stops the server once its loop runs:
  // stop() does nothing to a loop that has not started yet.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.stop();
  });
  stopper.detach();
  server.listen_after_bind();
  return 0;
}
