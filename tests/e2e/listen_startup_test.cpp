// `listen` start-up: credentials, key, fleet home, store, bind address, the
// two start-up lines, and each way start-up can fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "listen_fixture.hpp"

namespace listen_e2e {
namespace {

// Holds 127.0.0.1:`port` (or the v6 loopback) like any other program would.
class PortHolder {
 public:
  // Binds IPv4 loopback only, with a backlog of 1; bound() is false if either bind or listen
  // fails. The socket is held until the destructor closes it.
  explicit PortHolder(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(m_fd, 1) == 0;
  }
  ~PortHolder() { close(m_fd); }
  [[nodiscard]] bool bound() const { return m_bound; }

 private:
  int m_fd = -1;
  bool m_bound = false;
};

// Because sin6_port is zeroed, the bind takes any free port; success only shows that ::1 exists on
// this host.
bool ipv6_loopback_available() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(ListenTest, StartUpLines) {
  start();
  // Both start-up lines must match exactly, and nothing else may be written to stderr.
  EXPECT_EQ(listener->err(),
            fmt::format("listening on http://{}; messages → {}\n"
                        "(point the app's 接收消息 URL at this through an HTTPS tunnel)\n",
                        address(), db_path().string()));
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

TEST_F(ListenTest, MissingCredentialsEndStartUpInOrder) {
  struct Case {
    std::vector<std::string> missing;
    std::string error;
  };
  // The first case removes both the token and the corp ID, yet expects only the token error: the
  // token is checked before the corp ID.
  const Case cases[] = {
      {{"WECOM_CALLBACK_TOKEN", "WECOM_CORP_ID"},
       "no wecom-callback-token — set $WECOM_CALLBACK_TOKEN or store `wecom-callback-token` (the "
       "app's 接收消息 settings → Token)"},
      {{"WECOM_ENCODING_AES_KEY"},
       "no wecom-encoding-aes-key — set $WECOM_ENCODING_AES_KEY or store "
       "`wecom-encoding-aes-key` (the app's 接收消息 settings → EncodingAESKey)"},
      {{"WECOM_CORP_ID"},
       "no wecom-corp-id — set $WECOM_CORP_ID or store `wecom-corp-id` (admin console → 我的企业 "
       "→ 企业ID)"},
  };
  for (const auto& c : cases) {
    e2e::Env env = cred_env();
    for (const auto& m : c.missing) env[m] = std::nullopt;
    // A removed corp ID is replaced by three spaces, so the third case expects a whitespace-only
    // value to count as missing.
    env["WECOM_CORP_ID"] =
        env["WECOM_CORP_ID"] ? env["WECOM_CORP_ID"] : std::optional<std::string>("   ");
    const auto r = e2e::wecom(home.path(), {"listen", "--bind", address()}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tolva-wecom: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Nothing was opened or bound before the credentials were all there.
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  EXPECT_FALSE(e2e::accepts(port));
}

TEST_F(ListenTest, CredentialsFromTheSecretsTool) {
  // Credentials come only from the fake secrets tool, since start() gets an empty extra
  // environment. The key is stored under its environment-variable name.
  e2e::fake_secrets(home.path(), {{"wecom-callback-token", k_token},
                                  {"WECOM_ENCODING_AES_KEY", k_key},
                                  {"wecom-corp-id", k_corp}});
  start({}, {});
  EXPECT_EQ(send("GET", handshake("from secrets")).body, "from secrets");
}

TEST_F(ListenTest, MalformedKeyEndsStartUp) {
  struct Case {
    std::string key, error;
  };
  // Forty-two characters fail the length check. Adding "=" makes 43 characters that do not decode
  // to 32 bytes. Adding "!" puts an invalid character at zero-based offset 42, the last position.
  const Case cases[] = {
      {k_key.substr(0, 42),
       "EncodingAESKey is malformed: expected 43 characters, got 42 — copy it verbatim from the "
       "app's 接收消息 settings"},
      {k_key.substr(0, 42) + "=", "EncodingAESKey is malformed: did not decode to 32 bytes"},
      {k_key.substr(0, 42) + "!",
       "EncodingAESKey is malformed: not base64: invalid character \"!\" at offset 42"},
  };
  for (const auto& c : cases) {
    e2e::Env env = cred_env();
    env["WECOM_ENCODING_AES_KEY"] = c.key;
    const auto r = e2e::wecom(home.path(), {"listen", "--bind", address()}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tolva-wecom: " + c.error + "\n");
  }
  // A key with surrounding whitespace is fine.
  e2e::Env env = cred_env();
  // Surrounding spaces and a newline must be trimmed; start() asserts that the listener still
  // comes up.
  env["WECOM_ENCODING_AES_KEY"] = "  " + k_key + "\n";
  start({}, env);
}

TEST_F(ListenTest, FleetHomeAndStoreFailures) {
  e2e::Env env = cred_env();
  env["HOME"] = std::nullopt;
  env["TOLVA_HOME"] = std::nullopt;
  // Runs the binary directly rather than through e2e::wecom, so neither HOME nor TOLVA_HOME is
  // set.
  auto r = e2e::run(e2e::binary(), {"listen", "--bind", address()}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tolva-wecom: no $TOLVA_HOME and no $HOME — set one; refusing to guess a fleet home\n");

  // A regular file where the fleet directory should be makes creating var/wecom fail. Only the
  // error prefix is checked, because the OS reason that follows varies.
  e2e::write_file(home.path() / "fleet", "a file where the fleet home should be");
  r = e2e::wecom(home.path(), {"listen", "--bind", address()}, cred_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("tolva-wecom: creating " +
                                (home.path() / "fleet/var/wecom").string() + ": "))
      << r.err;
  EXPECT_FALSE(e2e::accepts(port));
}

TEST_F(ListenTest, PortInUseFailsAfterTheStoreIsCreated) {
  PortHolder holder(port);
  ASSERT_TRUE(holder.bound());
  const auto r = e2e::wecom(home.path(), {"listen", "--bind", address()}, cred_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("tolva-wecom: binding {}: Address already in use\n", address()));
  // The store exists even though binding failed, so the store is opened before the bind.
  EXPECT_TRUE(std::filesystem::exists(db_path()));
}

TEST_F(ListenTest, SecondListenerOnTheSamePortFails) {
  start();
  const auto r = e2e::wecom(home.path(), {"listen", "--bind", address()}, cred_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("tolva-wecom: binding {}: Address already in use\n", address()));
}

TEST_F(ListenTest, DefaultAddressWhenBindHasNoValue) {
  // Whoever holds 9377 (this test, or anyone else), listen must report it.
  PortHolder holder(9377);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"listen"},
                                               {"listen", "--bind"},
                                               {"listen", "--bind", "--quiet"}}) {
    const auto r = e2e::wecom(home.path(), args, cred_env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tolva-wecom: binding 127.0.0.1:9377: Address already in use\n");
  }
}

TEST_F(ListenTest, BindForms) {
  std::vector<std::string> forms{fmt::format("0.0.0.0:{}", port),
                                 fmt::format("localhost:{}", port)};
  if (ipv6_loopback_available()) forms.push_back(fmt::format("[::1]:{}", port));
  for (const auto& form : forms) {
    // Each listener is killed at the end of its iteration before the next form reuses the same
    // port. The start-up line repeats the form exactly as given.
    e2e::Listener l(home.path(), {"--bind", form, "--quiet"}, cred_env());
    ASSERT_TRUE(l.started()) << form << ": " << l.err();
    EXPECT_TRUE(l.err().starts_with("listening on http://" + form + ";")) << l.err();
    const std::string host = form.starts_with("[::1]") ? "[::1]" : "127.0.0.1";
    auto r = wecom_sim::send(fmt::format("http://{}:{}", host, port), "GET", handshake("hi"));
    EXPECT_EQ(r.status, 200) << form << " " << r.error;
    EXPECT_EQ(r.body, "hi");
    l.kill();
  }
}

TEST_F(ListenTest, UnusableAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"nonsense", "invalid socket address"},
      {"127.0.0.1:99999", "invalid port value"},
      {"127.0.0.1:", "invalid port value"},
      {"127.0.0.1:http", "invalid port value"},
  };
  for (const auto& [addr, reason] : cases) {
    const auto r = e2e::wecom(home.path(), {"listen", "--bind", addr}, cred_env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fmt::format("tolva-wecom: binding {}: {}\n", addr, reason));
  }
}

}  // namespace
}  // namespace listen_e2e

namespace listen_e2e {
namespace {

// The executable carries no HTTP server: `listen` loads it from the module
// beside the executable, and says so plainly when the module is not there.
TEST(ListenModule, MissingModuleIsAClearError) {
  e2e::TempDir dir;
  const auto lone = dir.path() / "tolva-wecom";
  // The binary is copied alone into an empty directory, so no listen module sits beside it.
  std::filesystem::copy_file(e2e::binary(), lone);
  const auto r = e2e::run(lone.string(), {"listen"},
                          {{"HOME", dir.path().string()}, {"TOLVA_HOME", dir.path().string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.starts_with("tolva-wecom: cannot load the listen module: ")) << r.err;
  EXPECT_NE(r.err.find("tolva-wecom-listen.so"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "var")) << "nothing is created first";
}

}  // namespace
}  // namespace listen_e2e
