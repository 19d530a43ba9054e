// The callback server can be torn down at any moment after it starts,
// including before the library's accept loop has begun.
#include <gtest/gtest.h>

#include "server.hpp"

TEST(CallbackServer, StopsEvenWhenDestroyedRightAfterStarting) {
  // cpp-httplib ignores a stop() that comes before its loop runs; the
  // destructor must not be caught by that, or it would wait for ever.
  for (int i = 0; i < 50; ++i) {
    wecom::CallbackServer server;
    ASSERT_TRUE(server.bind("127.0.0.1:0"));
    server.start();
  }
}
