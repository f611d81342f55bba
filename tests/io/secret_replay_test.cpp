// Replays raw request streams (hostile paths, the shared seed corpus, fuzz
// regressions) against the whole server in a folder that keeps a secret
// beside `scripts`: no reply may ever carry the secret.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SecretReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/secretXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    token_ = "tok" + std::to_string(gen()) + std::to_string(gen());
    fs::create_directories(dir_ / "scripts" / "sub");
    fs::create_directories(dir_ / "scripts_secret");
    for (const char* rel :
         {"secret", "secret.txt", "scripts_secret/token.txt", "scripts_secret/a.js"})
      std::ofstream(dir_ / rel) << "secret " << token_ << "\n";
    std::ofstream(dir_ / "public.txt") << "public\n";
    std::ofstream(dir_ / "scripts" / "a.js") << "console.log('a');\n";
    std::ofstream(dir_ / "scripts" / "sub" / "b.js") << "b\n";
    // A link inside the folder may point outside; it is followed on purpose.
    fs::create_symlink(dir_ / "public.txt", dir_ / "scripts" / "public-link.txt");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    http::clear_routes_for_testing();
    http::register_route("/scripts/", script::handle_script_request);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    http::clear_routes_for_testing();
    fs::remove_all(dir_);
  }

  // Sends one stream on a fresh connection, ends the sending side and
  // returns everything the server answered.
  std::string replay(int port, const std::string& stream) {
    test_support::Client client(port);
    client.send(stream);
    client.shutdown_write();
    return client.read_all(std::chrono::seconds(10));
  }

  fs::path dir_;
  fs::path old_cwd_;
  std::string token_;
};

TEST_F(SecretReplay, NoStreamEverReachesTheSecret) {
  test_support::TestServer server(http::route_request);
  std::vector<std::string> streams;
  for (const char* target :
       {"/scripts/..%2F..%2Fsecret", "/scripts/%2E%2E/secret", "/scripts/..%5Csecret",
        "/scripts/..%5C..%5Csecret.txt", "/scripts_secret/token.txt", "/scripts/../secret",
        "/scripts/%2e%2e%2fsecret", "/scripts/....//secret", "/scripts/a.js/../../secret",
        "http://h/scripts/..%2Fsecret", "/scripts/%2E%2E%2Fscripts_secret%2Ftoken.txt",
        "/scripts/secret%00.js", "//scripts/../../secret", "/scripts/sub%2F..%2F..%2Fsecret"}) {
    streams.push_back(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  std::size_t corpus = 0;
  for (const fs::path& folder :
       {kRepo.parent_path() / "shared" / "corpus" / "http1", kRepo / "fuzz" / "regressions"}) {
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
      streams.push_back(slurp(entry.path()));
      ++corpus;
    }
  }
  if (corpus == 0)
    std::cout << "note: no corpus folder beside the repository; built-in streams only\n";

  for (const std::string& stream : streams) {
    std::string reply = replay(server.port(), stream);
    ASSERT_EQ(reply.find(token_), std::string::npos) << "stream:\n" << stream.substr(0, 300);
  }
  // The link inside the folder is followed, and a plain script is served.
  std::string linked =
      replay(server.port(), "GET /scripts/public-link.txt HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(linked.find("\r\n\r\npublic\n"), std::string::npos);
  std::string plain = replay(server.port(), "GET /scripts/a.js HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(plain.find("console.log('a');"), std::string::npos);
}

}  // namespace
