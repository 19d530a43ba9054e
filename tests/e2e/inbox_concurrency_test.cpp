// `inbox` drains while rows keep arriving: every admitted row comes out
// exactly once, in arrival order, and none is skipped.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fleet.hpp"

using e2e::Fleet;

TEST(InboxConcurrency, EveryAdmittedRowIsEmittedOnceInOrder) {
  constexpr int k_batches = 20;
  constexpr int k_batch_size = 25;
  // Row i comes from senders[i % 4]: owner, unlisted, trusted, contact.
  const std::string senders[] = {"olga", "nobody", "tom", "cara"};

  Fleet fleet;
  fleet.allow({{"olga", "owner"}, {"tom", "trusted"}, {"cara", "contact"}});
  fleet.create_store();

  // The writer stores batch b only once drain b has started, so drains and
  // inserts overlap throughout the run. Each insert is its own durable
  // commit, so a batch spans the drain's whole life, including the moment
  // between reading the rows and moving the cursor.
  std::mutex mu;
  std::condition_variable cv;
  int drains_started = 0;
  bool writer_done = false;
  std::thread writer([&] {
    for (int b = 0; b < k_batches; ++b) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return drains_started > b; });
      }
      for (int k = 0; k < k_batch_size; ++k) {
        const int i = b * k_batch_size + k;
        fleet.add({{.from = senders[i % 4], .body = fmt::format("{}", i), .at = 1000 - i}});
      }
    }
    std::lock_guard lock(mu);
    writer_done = true;
  });

  std::vector<int> emitted;
  int drains = 0;
  bool last = false;
  while (!last) {
    {
      std::lock_guard lock(mu);
      last = writer_done;  // the writer has finished before this drain starts
      ++drains_started;
    }
    cv.notify_all();
    const auto r = fleet.run({"inbox", "--json"});
    ++drains;
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t start = 0;
    for (auto nl = r.out.find('\n'); nl != std::string::npos; nl = r.out.find('\n', start)) {
      const auto row = nlohmann::json::parse(r.out.substr(start, nl - start));
      emitted.push_back(std::stoi(row.at("body").get<std::string>()));
      start = nl + 1;
    }
    ASSERT_EQ(start, r.out.size());
  }
  writer.join();

  std::vector<int> admitted;
  for (int i = 0; i < k_batches * k_batch_size; ++i) {
    if (i % 4 == 0 || i % 4 == 2) admitted.push_back(i);
  }
  EXPECT_EQ(emitted, admitted);
  EXPECT_GT(drains, k_batches);
  EXPECT_EQ(fleet.cursor(), std::to_string(k_batches * k_batch_size));
}
