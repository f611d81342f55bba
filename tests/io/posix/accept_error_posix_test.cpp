// How the accept loop treats each failed accept(2), by errno value.

#include <gtest/gtest.h>

#include <cerrno>

#include "io/server.h"

namespace {

TEST(AcceptLoop, FailureClasses) {
  for (int err : {EINTR, EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN, ETIMEDOUT})
    EXPECT_EQ(http::classify_accept_error(err), http::AcceptFailure::transient) << err;
  EXPECT_EQ(http::classify_accept_error(ECONNABORTED), http::AcceptFailure::drop);
  EXPECT_EQ(http::classify_accept_error(EBADF), http::AcceptFailure::fatal);
  EXPECT_EQ(http::classify_accept_error(EINVAL), http::AcceptFailure::fatal);
}

}  // namespace
