// Replays raw request streams (hostile paths, the shared seed corpus, fuzz
// regressions) against the whole server in a folder that keeps a secret
// beside `scripts`: no reply may ever carry the secret.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "script/script_handler.h"
#include "serving/router.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRepo = fs::path(__FILE__).parent_path().parent_path().parent_path();
const std::string kScript = "console.log('a');\n";

class SecretReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    token_ = "tok" + std::to_string(gen()) + std::to_string(gen());
    for (const char* rel :
         {"secret", "secret.txt", "scripts_secret/token.txt", "scripts_secret/a.js"})
      server_.put(rel, "secret " + token_ + "\n");
    server_.put("public.txt", "public\n");
    server_.put("scripts/a.js", kScript);
    server_.put("scripts/sub/b.js", "b\n");
  }

  void expect_no_secret(const std::vector<std::string>& streams) {
    for (const std::string& stream : streams) {
      std::string reply = replay(server_.port(), stream);
      ASSERT_EQ(reply.find(token_), std::string::npos) << "stream:\n" << stream.substr(0, 300);
    }
  }

  // A plain GET of a script gets a 200 whose body is exactly the script's
  // bytes: the server still answers, and answers with the file.
  void expect_script_served() {
    const std::string reply =
        replay(server_.port(), "GET /scripts/a.js HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(reply.substr(head_end + 4), kScript);
  }

  // Sends one stream on a fresh connection, ends the sending side and
  // returns everything the server answered.
  std::string replay(int port, const std::string& stream) {
    test_support::Client client(port);
    client.send(stream);
    client.shutdown_write();
    return client.read_all(std::chrono::seconds(10));
  }

  test_support::ScriptServer server_;
  std::string token_;
};

// Every file below `folder` (READMEs aside), as one stream each.
std::vector<std::string> streams_in(const fs::path& folder) {
  std::vector<std::string> streams;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
    streams.push_back(test_support::slurp(entry.path().string()));
  }
  return streams;
}

TEST_F(SecretReplay, HostilePathsAndFuzzFindingsNeverReachTheSecret) {
  std::vector<std::string> streams = streams_in(kRepo / "fuzz" / "regressions");
  for (const char* target :
       {"/scripts/..%2F..%2Fsecret", "/scripts/%2E%2E/secret", "/scripts/..%5Csecret",
        "/scripts/..%5C..%5Csecret.txt", "/scripts_secret/token.txt", "/scripts/../secret",
        "/scripts/%2e%2e%2fsecret", "/scripts/....//secret", "/scripts/a.js/../../secret",
        "http://h/scripts/..%2Fsecret", "/scripts/%2E%2E%2Fscripts_secret%2Ftoken.txt",
        "/scripts/secret%00.js", "//scripts/../../secret", "/scripts/sub%2F..%2F..%2Fsecret"}) {
    streams.push_back(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  expect_no_secret(streams);
  // A plain script is served (a link inside the folder, followed on purpose,
  // is in posix/secret_replay_posix_test.cpp).
  std::string plain = replay(server_.port(), "GET /scripts/a.js HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(plain.find(kScript), std::string::npos);
}

// The shared seed corpus: in a "shared/corpus" folder beside the repository
// or beside a folder above it (a work tree of it may lie deeper).
std::optional<fs::path> seed_corpus() {
  for (fs::path at = kRepo.parent_path();; at = at.parent_path()) {
    const fs::path corpus = at / "shared" / "corpus" / "http1";
    if (fs::is_directory(corpus)) return corpus;
    if (at == at.parent_path()) return std::nullopt;
  }
}

// A script is served between every hundred streams and after the last: a
// server that answered nothing, or stopped answering, fails here.
TEST_F(SecretReplay, TheSeedCorpusNeverReachesTheSecret) {
  const std::optional<fs::path> corpus = seed_corpus();
  if (!corpus) GTEST_SKIP() << "no seed corpus in a shared/corpus/http1 beside the repository";
  const std::vector<std::string> streams = streams_in(*corpus);
  ASSERT_FALSE(streams.empty());
  constexpr std::size_t kBetweenChecks = 100;
  for (std::size_t at = 0; at < streams.size(); at += kBetweenChecks) {
    const auto end = streams.begin() +
                     static_cast<std::ptrdiff_t>(std::min(streams.size(), at + kBetweenChecks));
    expect_no_secret(
        std::vector<std::string>(streams.begin() + static_cast<std::ptrdiff_t>(at), end));
    expect_script_served();
  }
}

}  // namespace
