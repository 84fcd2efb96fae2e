// The main() of every test executable: GoogleTest's, with SIGPIPE ignored for the whole process
// before the first test. Tests write to children and to peers that may have gone (a closed pipe,
// a server that refused a body), and such a write must fail, not kill the test run; set here, the
// disposition is the same for every test, whichever ran before it in the same process.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
