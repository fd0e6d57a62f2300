#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "test_support.h"

using namespace platform::crypto;

TEST(Crypto, KnownDigestsOneShotAndStreaming) {
  struct Case {
    Algorithm algorithm;
    std::string abc;
  };
  const Case cases[] = {
      {Algorithm::md5, "900150983cd24fb0d6963f7d28e17f72"},
      {Algorithm::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algorithm::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Algorithm::sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digestHex(c.algorithm, "abc"), c.abc);
    EXPECT_EQ(digest(c.algorithm, "abc").size(), digestLength(c.algorithm));
    Digest d(c.algorithm);
    d.update("a");
    d.update("");
    d.update("bc");
    EXPECT_EQ(d.finishHex(), c.abc);
    EXPECT_THROW(d.update("x"), std::logic_error);
  }
  EXPECT_EQ(digestHex(Algorithm::sha256, ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, FileDigestStreamsTheContent) {
  std::string path = nivola::testing::testHome().string() + "/big";
  std::string content(300000, 'q');
  std::ofstream(path, std::ios::binary) << content;
  EXPECT_EQ(toHex(digestFile(Algorithm::sha1, path)), digestHex(Algorithm::sha1, content));
  EXPECT_THROW(digestFile(Algorithm::sha1, path + ".missing"), platform::files::FileError);
  EXPECT_THROW(digestFile(Algorithm::sha1, nivola::testing::testHome().string()), platform::files::FileError);
}
