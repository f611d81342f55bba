// A symbolic link inside the script folder is followed on purpose, even to a
// file outside it; the secret beside the folder still never leaves.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;

TEST(SecretReplay, ALinkInsideTheFolderIsFollowed) {
  test_support::ScriptServer server;
  server.put("secret.txt", "secret token-in-secret\n");
  server.put("public.txt", "public\n");
  fs::create_symlink(server.path("public.txt"), server.path("scripts/public-link.txt"));
  for (const char* target : {"/scripts/public-link.txt", "/scripts/public-link.txt/../secret.txt",
                             "/scripts/public-link.txt%2F..%2Fsecret.txt"}) {
    SCOPED_TRACE(target);
    test_support::Client client(server.port());
    client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    client.shutdown_write();
    const std::string reply = client.read_all(std::chrono::seconds(10));
    EXPECT_EQ(reply.find("token-in-secret"), std::string::npos);
    if (std::string(target) == "/scripts/public-link.txt") {
      EXPECT_NE(reply.find("\r\n\r\npublic\n"), std::string::npos) << reply;
    }
  }
}

}  // namespace
